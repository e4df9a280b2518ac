// The few socket settings that differ between systems, behind one header.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace zjo::turn::net::sys {

// A UDP socket never reports an ICMP error from an earlier send as a
// failure of its next receive (Windows' SIO_UDP_CONNRESET; nothing to do elsewhere).
void ignoreUdpResets(asio::ip::udp::socket& socket);

// Lets a restarted relay listen again while old connections linger in
// TIME_WAIT. Not on Windows, where the same option lets another program take
// a port that is in use.
void allowListenerRestart(asio::ip::tcp::acceptor& acceptor);

// Lets several sockets of this process share one UDP port, the system
// steering each client's datagrams to one of them. False where the system
// cannot do that; the relay then reads the port with one socket.
bool shareUdpPort(asio::ip::udp::socket& socket);
bool canShareUdpPort();

// Has each datagram the socket receives tell the machine's address it was
// sent to, so that the answer can leave from it (IP_PKTINFO); the system's
// error where it refuses.
asio::error_code reportDestinations(asio::ip::udp::socket& socket);

}  // namespace zjo::turn::net::sys
