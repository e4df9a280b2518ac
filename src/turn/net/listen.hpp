// Opening the relay's sockets: the listening UDP socket and TCP acceptor on
// 0.0.0.0, relayed UDP sockets bound port by port, and what the system
// offers for them (port sharing, its addresses, the processors to use).
#pragma once

#include <cstdint>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/net/bound_socket.hpp"

namespace zjo::turn::net {

// A UDP socket bound to 0.0.0.0:port that tells each datagram's
// destination address (RecvSlot::to); `shared` lets other sockets of this
// process bind the same port (see canShareUdpPort).
Result<asio::ip::udp::socket> listenUdp(asio::io_context& io, std::uint16_t port, bool shared);
// A TCP acceptor listening on 0.0.0.0:port, restartable while old
// connections linger.
Result<asio::ip::tcp::acceptor> listenTcp(asio::io_context& io, std::uint16_t port);
// Settings every listening acceptor of the relay gets (the metrics listener's too).
void prepareListener(asio::ip::tcp::acceptor& acceptor);

// Whether several sockets of this process can share one UDP port.
bool canShareUdpPort();
// The machine's IPv4 addresses as it has them now.
std::vector<IpAddress> localIpv4Addresses();
// The processors this process may run on.
unsigned usableProcessors();

// One open IPv4 UDP socket that tries port after port until one binds: a
// failed bind leaves it unbound, so one socket serves every try. It binds to
// the relayed address when that is one of the machine's own, so that what
// it sends to peers leaves from the address the client was given; to
// 0.0.0.0 when the machine does not have it (a public address in front of
// it, as behind NAT).
class RelayedBinder {
public:
    static Result<RelayedBinder> open(asio::io_context& io, const IpAddress& relayedAddress);
    bool tryPort(std::uint16_t port);
    // The bound socket, advertised at the relayed address with the port it holds.
    Result<BoundSocket> take();

private:
    RelayedBinder(asio::ip::udp::socket s, const IpAddress& relayed);
    asio::ip::udp::socket socket_;
    IpAddress relayed_;
    // Where it binds: the relayed address until the system says it is not
    // the machine's, then 0.0.0.0.
    asio::ip::address_v4 bindTo_;
};

}  // namespace zjo::turn::net
