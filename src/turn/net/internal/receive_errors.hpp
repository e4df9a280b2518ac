// Which errors of a UDP receive concern one datagram and leave the socket usable.
#pragma once

#include <asio/error.hpp>

namespace zjo::turn::net {

// Errors of one datagram that leave the socket usable: an ICMP report of an
// earlier send, or a datagram larger than the buffer.
inline bool transientReceiveError(const asio::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::message_size || ec == asio::error::network_unreachable ||
           ec == asio::error::host_unreachable || ec == asio::error::interrupted;
}

}  // namespace zjo::turn::net
