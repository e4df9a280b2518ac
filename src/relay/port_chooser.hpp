// Chooses and binds the relayed port of each new allocation.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/net/bound_socket.hpp"

namespace zjo::relay {

class portChooser {
public:
    portChooser(IpAddress relayedAddress, std::uint16_t firstPort, std::uint16_t lastPort, std::uint64_t seed);

    // A port of the range (or an even one of it) bound on one socket: up to
    // `kTries` ports drawn uniformly, then every port in turn from a random
    // start, so that it fails only when no such port of the range is free.
    Result<turn::net::BoundSocket> operator()(asio::io_context& io, turn::PortParity parity);

    static constexpr int kTries = 10;

private:
    // Uniform in [0, count).
    std::uint32_t draw(std::uint32_t count);

    IpAddress relayedAddress_;
    std::uint16_t firstPort_;
    std::uint16_t lastPort_;
    // Several loops may ask at once; the generator is the one shared state.
    std::mutex mutex_;
    std::mt19937_64 random_;
};

}  // namespace zjo::relay
