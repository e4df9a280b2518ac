#include "relay/port_chooser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace zjo::relay {
namespace {

using asio::ip::udp;
using turn::PortParity;

// A UDP port that was free a moment ago.
std::uint16_t freePort(asio::io_context& io) {
    // Port 0 lets the system pick. The socket closes on return, so the number is not reserved and
    // could be taken before the caller binds it.
    udp::socket s(io, udp::endpoint(udp::v4(), 0));
    return s.local_endpoint().port();
}

// A socket holding a UDP port of 0.0.0.0, if it is free.
std::optional<udp::socket> hold(asio::io_context& io, std::uint16_t port) {
    udp::socket s(io, udp::v4());
    asio::error_code ec;
    s.bind(udp::endpoint(udp::v4(), port), ec);
    if (ec) return std::nullopt;
    return s;
}

const IpAddress kPublic = *parseIp("192.0.2.10");

// Where a relayed socket for kPublic is bound: kPublic is no address of this
// machine, so the system refuses it and the chooser falls back to 0.0.0.0.
// Wine (unlike Windows) takes a bind to an address the machine does not have,
// so there the socket stays on kPublic.
udp::endpoint boundFor(asio::io_context& io, std::uint16_t port) {
    udp::socket probe(io, udp::v4());
    asio::error_code ec;
    probe.bind(udp::endpoint(asio::ip::make_address_v4("192.0.2.10"), 0), ec);
    return udp::endpoint(ec ? asio::ip::address_v4::any() : asio::ip::make_address_v4("192.0.2.10"), port);
}
// Below the ephemeral ports of the test's namespace.
constexpr std::uint16_t kFirst = 40000, kLast = 40100;

TEST(PortChooser, RangeOfOnePort) {
    asio::io_context io;
    const std::uint16_t p = freePort(io);
    portChooser chooser(kPublic, p, p, 42);
    auto first = chooser(io, PortParity::Any);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(first->relayed, (TransportAddress{kPublic, p}));
    EXPECT_EQ(first->socket.local_endpoint(), boundFor(io, p));

    const auto second = chooser(io, PortParity::Any);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "turn: max retries exceeded");

    first->socket.close();
    const auto third = chooser(io, PortParity::Any);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->relayed.port, p);
}

TEST(PortChooser, EveryPortOfTheRangeIsHandedOutBeforeItFails) {
    asio::io_context io;
    const std::uint16_t p = freePort(io);
    // Keeps first + 3 inside 16 bits: with p at 65534 the sum would wrap to 1 and last would fall
    // below first.
    const std::uint16_t first = p > 65000 ? 40000 : p, last = static_cast<std::uint16_t>(first + 3);
    portChooser chooser(kPublic, first, last, 7);
    // Holding the sockets keeps their ports busy; if they were dropped at the end of a round, a
    // port could be handed out twice.
    std::vector<turn::net::BoundSocket> held;
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 4; ++i) {
        auto s = chooser(io, PortParity::Any);
        ASSERT_TRUE(s.has_value()) << i << ": " << s.error().text;
        EXPECT_GE(s->relayed.port, first);
        EXPECT_LE(s->relayed.port, last);
        ports.insert(s->relayed.port);
        held.push_back(std::move(*s));
    }
    EXPECT_EQ(ports.size(), 4u);
    EXPECT_FALSE(chooser(io, PortParity::Any).has_value());
}

// With every port of the range but one or two in use, each choice still
// finds what is free: random draws alone would miss it most of the time.
TEST(PortChooser, TheLastFreePortsOfANearlyFullRangeAreFound) {
    asio::io_context io;
    std::vector<udp::socket> taken;
    for (std::uint32_t p = kFirst; p <= kLast; ++p) {
        // One odd and one even port stay free, so Any has two possible results and Even has one.
        if (p == 40057 || p == 40058) continue;
        // A port that cannot be held is already in use elsewhere, which fills the range just as
        // well.
        if (auto s = hold(io, static_cast<std::uint16_t>(p))) taken.push_back(std::move(*s));
    }
    struct Case {
        PortParity parity;
        std::set<std::uint16_t> expected;
    };
    const Case kCases[] = {{PortParity::Any, {40057, 40058}}, {PortParity::Even, {40058}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.parity == PortParity::Even ? "even" : "any");
        portChooser chooser(kPublic, kFirst, kLast, 99);
        std::set<std::uint16_t> got;
        // The socket closes at the end of a round, so both ports are free again for the next
        // choice; 40 rounds let both turn up under Any.
        for (int i = 0; i < 40; ++i) {
            auto s = chooser(io, c.parity);
            ASSERT_TRUE(s.has_value()) << "choice " << i << ": " << s.error().text;
            got.insert(s->relayed.port);
        }
        EXPECT_EQ(got, c.expected);
    }
    // With the even one taken too, only an odd port is left.
    auto last = hold(io, 40058);
    ASSERT_TRUE(last.has_value());
    portChooser chooser(kPublic, kFirst, kLast, 5);
    EXPECT_FALSE(chooser(io, PortParity::Even).has_value());
    auto odd = chooser(io, PortParity::Any);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->relayed.port, 40057);
}

TEST(PortChooser, EvenPortsOnlyWithinTheRange) {
    asio::io_context io;
    struct Case {
        std::uint16_t first, last;
        std::optional<std::uint16_t> port;
    };
    // 40001-40001 holds no even port and must fail; the other two ranges hold 40002 alone, once as
    // the last port and once as the first.
    const Case kCases[] = {{40001, 40001, std::nullopt}, {40001, 40002, 40002}, {40002, 40003, 40002}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
        portChooser chooser(kPublic, c.first, c.last, 3);
        for (int i = 0; i < 5; ++i) {
            const auto s = chooser(io, PortParity::Even);
            ASSERT_EQ(s.has_value(), c.port.has_value());
            if (s) {
                EXPECT_EQ(s->relayed.port, *c.port);
            }
        }
    }
}

}  // namespace
}  // namespace zjo::relay
