#include "turn/net/sys/socket_options.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/detail/socket_option.hpp>
#include <asio/socket_base.hpp>

namespace zjo::turn::net::sys {

void ignoreUdpResets(asio::ip::udp::socket&) {}

void allowListenerRestart(asio::ip::tcp::acceptor& acceptor) {
    asio::error_code ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

bool shareUdpPort(asio::ip::udp::socket& socket) {
#ifdef SO_REUSEPORT
    asio::error_code ec;
    // This has to come before the bind; the system does not let a port be shared afterwards.
    socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    return !ec;
#else
    (void)socket;
    return false;
#endif
}

bool canShareUdpPort() {
#ifdef SO_REUSEPORT
    return true;
#else
    return false;
#endif
}

asio::error_code reportDestinations(asio::ip::udp::socket& socket) {
    asio::error_code ec;
    socket.set_option(asio::detail::socket_option::boolean<IPPROTO_IP, IP_PKTINFO>(true), ec);
    return ec;
}

}  // namespace zjo::turn::net::sys
