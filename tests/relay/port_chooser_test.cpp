#include "relay/port_chooser.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zjo::relay {
namespace {

using asio::ip::udp;

// A UDP port that was free a moment ago.
std::uint16_t freePort(asio::io_context& io) {
    udp::socket s(io, udp::endpoint(udp::v4(), 0));
    return s.local_endpoint().port();
}

// A socket holding a UDP port of 0.0.0.0.
udp::socket hold(asio::io_context& io, std::uint16_t port) {
    return udp::socket(io, udp::endpoint(udp::v4(), port));
}

const IpAddress kPublic = *parseIp("192.0.2.10");

TEST(PortChooser, RangeOfOnePort) {
    asio::io_context io;
    const std::uint16_t p = freePort(io);
    portChooser chooser(kPublic, p, p, 42);
    auto first = chooser(io, 0);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(first->relayed, (TransportAddress{kPublic, p}));
    EXPECT_EQ(first->socket.local_endpoint(), udp::endpoint(udp::v4(), p));

    const auto second = chooser(io, 0);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "turn: max retries exceeded");

    first->socket.close();
    const auto third = chooser(io, 0);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->relayed.port, p);
}

TEST(PortChooser, DrawsStayInTheRange) {
    asio::io_context io;
    const std::uint16_t p = freePort(io);
    const std::uint16_t first = p > 65000 ? 40000 : p, last = static_cast<std::uint16_t>(first + 3);
    portChooser chooser(kPublic, first, last, 7);
    std::vector<turn::net::BoundSocket> held;
    std::set<std::uint16_t> ports;
    // Ten tries per allocation find the last free ports of four now and then
    // only by luck; keep asking a bounded number of times.
    for (int i = 0; i < 200 && held.size() < 4; ++i) {
        auto s = chooser(io, 0);
        if (!s) continue;
        EXPECT_GE(s->relayed.port, first);
        EXPECT_LE(s->relayed.port, last);
        ports.insert(s->relayed.port);
        held.push_back(std::move(*s));
    }
    EXPECT_EQ(ports.size(), 4u);
    EXPECT_FALSE(chooser(io, 0).has_value());
}

TEST(PortChooser, RequestedPortIsBoundOnceOutsideTheRange) {
    asio::io_context io;
    const std::uint16_t rangePort = freePort(io);
    auto taken = hold(io, freePort(io));
    const std::uint16_t takenPort = taken.local_endpoint().port();
    portChooser chooser(kPublic, rangePort, rangePort, 1);

    // The range's one port is free, yet a taken requested port fails with the bind's error.
    const auto refused = chooser(io, takenPort);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, asio::error::address_in_use);
    EXPECT_EQ(refused.error().text, systemError(asio::error_code(asio::error::address_in_use)).text);

    taken.close();
    auto granted = chooser(io, takenPort);
    ASSERT_TRUE(granted.has_value());
    EXPECT_EQ(granted->relayed, (TransportAddress{kPublic, takenPort}));
}

}  // namespace
}  // namespace zjo::relay
