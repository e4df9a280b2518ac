// Between Asio's addresses and the relay's own.
#pragma once

#include <cstdint>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "common/address.hpp"

namespace zjo::turn::net {

// Ports are in host byte order here and in toUdp, as Asio's endpoints give and take them.
TransportAddress toTransport(const asio::ip::address& ip, std::uint16_t port);
inline TransportAddress toTransport(const asio::ip::udp::endpoint& e) { return toTransport(e.address(), e.port()); }
inline TransportAddress toTransport(const asio::ip::tcp::endpoint& e) { return toTransport(e.address(), e.port()); }
// The result's family follows the canonical form, which may differ from the form passed in.
asio::ip::address toAsio(const IpAddress& ip);
asio::ip::udp::endpoint toUdp(const TransportAddress& a);

}  // namespace zjo::turn::net
