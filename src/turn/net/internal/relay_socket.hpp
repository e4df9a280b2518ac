// An allocation's relayed socket, opened on the entrance's loop and read by its watch.
#pragma once

#include <memory>

#include <asio/ip/udp.hpp>

#include "common/error.hpp"
#include "turn/engine/engine.hpp"

namespace zjo::turn::net {

class Entrance;

// An allocation's relayed socket for the entrance's engine, read when the
// loop's watch reports it (a reservation, without an owner, is not watched)
// and counted among the open sockets until the engine lets it go.
Result<std::unique_ptr<RelaySocket>> openRelaySocket(Entrance& entrance, asio::ip::udp::socket socket,
                                                     Allocation* owner);

}  // namespace zjo::turn::net
