#include "turn/net/sys/socket_options.hpp"

#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

namespace zjo::turn::net::sys {

void ignoreUdpResets(asio::ip::udp::socket& socket) {
    BOOL report = FALSE;
    DWORD returned = 0;
    // A failure leaves the resets on; the read loops ignore them anyway.
    WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
}

void allowListenerRestart(asio::ip::tcp::acceptor&) {}

bool shareUdpPort(asio::ip::udp::socket&) { return false; }
bool canShareUdpPort() { return false; }

asio::error_code reportDestinations(asio::ip::udp::socket& socket) {
    DWORD on = 1;
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) ==
        0)
        return {};
    return asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
}

}  // namespace zjo::turn::net::sys
