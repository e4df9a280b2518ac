// Chooses and binds the relayed port of each new allocation.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/net/entrances.hpp"

namespace zjo::relay {

class portChooser {
public:
    portChooser(IpAddress relayedAddress, std::uint16_t firstPort, std::uint16_t lastPort, std::uint64_t seed);

    // With a requested port, one bind of that port; otherwise up to `tries`
    // binds of ports drawn uniformly from the range.
    Result<turn::net::BoundSocket> operator()(asio::io_context& io, std::uint16_t requestedPort);

    static constexpr int kTries = 10;
    static constexpr const char* kBindAddress = "0.0.0.0";

private:
    std::uint16_t draw();

    IpAddress relayedAddress_;
    std::uint16_t firstPort_;
    std::uint16_t lastPort_;
    // Several loops may ask at once; the generator is the one shared state.
    std::mutex mutex_;
    std::mt19937_64 random_;
};

}  // namespace zjo::relay
