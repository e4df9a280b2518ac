// Loopback sockets for the tests of the network layer.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace zjo::turn::net::testing {

// A UDP socket on 127.0.0.1 at a port of the system's choice.
inline asio::ip::udp::socket bound(asio::io_context& io) {
    return asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// The same, for reading what others sent it without waiting.
inline asio::ip::udp::socket nonBlockingBound(asio::io_context& io) {
    auto s = bound(io);
    s.non_blocking(true);
    return s;
}

// Every datagram waiting at a receiver, in order of arrival. A datagram sent
// over loopback waits there by the time its send returns, so nothing that
// was sent is still on its way.
inline std::vector<std::string> drain(asio::ip::udp::socket& receiver) {
    std::vector<std::string> got;
    std::array<char, 2048> buf{};
    asio::error_code ec;
    for (;;) {
        const std::size_t n = receiver.receive(asio::buffer(buf), 0, ec);
        if (ec) break;
        got.emplace_back(buf.data(), n);
    }
    EXPECT_EQ(ec, asio::error::would_block);
    return got;
}

}  // namespace zjo::turn::net::testing
