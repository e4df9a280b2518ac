/*
 * Converts addresses between Asio and the relay, passing IPv6 input and all output through
 * canonical().
 */
#include "turn/net/convert.hpp"

#include <cstring>

namespace zjo::turn::net {

using asio::ip::udp;

TransportAddress toTransport(const asio::ip::address& ip, std::uint16_t port) {
    TransportAddress t;
    if (ip.is_v4()) {
        t.ip = IpAddress::v4(ip.to_v4().to_uint());
    } else {
        const auto b = ip.to_v6().to_bytes();
        // The dereference relies on fromBytes accepting the 16 bytes of an IPv6 address.
        t.ip = IpAddress::fromBytes(b)->canonical();
    }
    t.port = port;
    return t;
}

asio::ip::address toAsio(const IpAddress& ip) {
    const IpAddress c = ip.canonical();
    // Tested on the canonical form, so the copy below handles only addresses that stay IPv6.
    if (c.is4()) return asio::ip::address_v4(c.v4HostOrder());
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), c.bytes().data(), b.size());
    return asio::ip::address_v6(b);
}

udp::endpoint toUdp(const TransportAddress& a) { return udp::endpoint(toAsio(a.ip), a.port); }

}  // namespace zjo::turn::net
