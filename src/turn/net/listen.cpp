/*
 * Opens the relay's IPv4 sockets with Asio's error-code calls, each step running only while no
 * earlier one has failed, and turns the first error into the Result. The listening sockets are
 * bound at once, while a relayed socket goes through RelayedBinder: open, then tryPort until it
 * returns true, then take. The remaining functions hand on what the sys layer reports.
 */
#include "turn/net/listen.hpp"

#include "common/log.hpp"
#include "turn/net/convert.hpp"
#include "turn/net/sys/local_addresses.hpp"
#include "turn/net/sys/processors.hpp"
#include "turn/net/sys/socket_options.hpp"

namespace zjo::turn::net {

Result<asio::ip::udp::socket> listenUdp(asio::io_context& io, std::uint16_t port, bool shared) {
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    // Set before the bind, where the system decides whether the port may be shared. A refusal
    // fails the whole call, since the caller counts on other sockets joining the port.
    if (!ec && shared && !sys::shareUdpPort(s)) ec = asio::error::operation_not_supported;
    // Each datagram tells the address it was sent to, which its answers
    // leave from; asked before the bind, so that none arrives without it.
    if (!ec) {
        // A refusal here is only logged: the socket still gets bound and returned.
        if (const auto refused = sys::reportDestinations(s))
            log::print("UDP destination addresses not applied: " + systemError(refused).message());
    }
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return std::unexpected(systemError(ec));
    return s;
}

Result<asio::ip::tcp::acceptor> listenTcp(asio::io_context& io, std::uint16_t port) {
    asio::ip::tcp::acceptor a(io);
    asio::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    // Comes before the bind, which is the step that lingering connections on the port could make
    // fail.
    if (!ec) sys::allowListenerRestart(a);
    if (!ec) a.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(systemError(ec));
    return a;
}

void prepareListener(asio::ip::tcp::acceptor& acceptor) { sys::allowListenerRestart(acceptor); }

bool canShareUdpPort() { return sys::canShareUdpPort(); }

std::vector<IpAddress> localIpv4Addresses() { return sys::localIpv4Addresses(); }

unsigned usableProcessors() { return sys::usableProcessors(); }

RelayedBinder::RelayedBinder(asio::ip::udp::socket s, const IpAddress& relayed)
    : socket_(std::move(s)), relayed_(relayed) {
    const auto ip = toAsio(relayed.canonical());
    if (ip.is_v4()) bindTo_ = ip.to_v4();
}

Result<RelayedBinder> RelayedBinder::open(asio::io_context& io, const IpAddress& relayedAddress) {
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (ec) return std::unexpected(systemError(ec));
    return RelayedBinder(std::move(s), relayedAddress);
}

bool RelayedBinder::tryPort(std::uint16_t port) {
    asio::error_code ec;
    socket_.bind(asio::ip::udp::endpoint(bindTo_, port), ec);
    // Anything but a port in use: the address is not (or no longer) the
    // machine's own.
    if (ec && ec != asio::error::address_in_use && !bindTo_.is_unspecified()) {
        bindTo_ = asio::ip::address_v4::any();
        socket_.bind(asio::ip::udp::endpoint(bindTo_, port), ec);
    }
    return !ec;
}

Result<BoundSocket> RelayedBinder::take() {
    asio::error_code ec;
    // The port is read back from the system before the move below, which leaves socket_ closed;
    // the binder cannot be used after a successful take.
    const auto local = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(systemError(ec));
    return BoundSocket{std::move(socket_), TransportAddress{relayed_, local.port()}};
}

}  // namespace zjo::turn::net
