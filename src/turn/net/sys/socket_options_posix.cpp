#include "turn/net/sys/socket_options.hpp"

#include <asio/socket_base.hpp>

namespace zjo::turn::net::sys {

void ignoreUdpResets(asio::ip::udp::socket&) {}

void allowListenerRestart(asio::ip::tcp::acceptor& acceptor) {
    asio::error_code ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

}  // namespace zjo::turn::net::sys
