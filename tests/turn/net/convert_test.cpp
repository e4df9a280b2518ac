#include "turn/net/convert.hpp"

#include <gtest/gtest.h>

namespace zjo::turn::net {
namespace {

TEST(Convert, AddressesBothWays) {
    struct Case {
        const char* asio;       // as Asio reads it
        const char* transport;  // as the relay writes it
        const char* back;       // toAsio of that
    };
    const Case cases[]{
        {"198.18.0.1", "198.18.0.1:3478", "198.18.0.1"},
        {"2001:db8::1", "[2001:db8::1]:3478", "2001:db8::1"},
        // A mapped IPv4 address is the IPv4 address: one client, one allocation.
        {"::ffff:198.18.0.1", "198.18.0.1:3478", "198.18.0.1"},
        {"::1", "[::1]:3478", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asio);
        const auto ip = asio::ip::make_address(c.asio);
        const TransportAddress t = toTransport(asio::ip::udp::endpoint(ip, 3478));
        EXPECT_EQ(t.toString(), c.transport);
        EXPECT_EQ(toTransport(asio::ip::tcp::endpoint(ip, 3478)), t);
        EXPECT_EQ(toAsio(t.ip).to_string(), c.back);
        EXPECT_EQ(toUdp(t), asio::ip::udp::endpoint(asio::ip::make_address(c.back), 3478));
    }
}

}  // namespace
}  // namespace zjo::turn::net
