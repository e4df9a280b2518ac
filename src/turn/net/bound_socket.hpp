// A relayed socket as the relay's port chooser opens it, and the chooser's
// shape as the entrances call it.
#pragma once

#include <functional>

#include <asio/ip/udp.hpp>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/engine/engine.hpp"

namespace zjo::turn::net {

struct BoundSocket {
    asio::ip::udp::socket socket;
    TransportAddress relayed;
};
using PortChooserFn = std::function<Result<BoundSocket>(asio::io_context& io, PortParity parity)>;

}  // namespace zjo::turn::net
