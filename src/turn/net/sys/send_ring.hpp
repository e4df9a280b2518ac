// One flush's datagrams for many sockets in one system call: io_uring on
// Linux, where the system lets this process have a ring. Elsewhere, or when
// it does not, open() gives nothing and datagrams leave socket by socket.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <asio/error_code.hpp>

#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net::sys {

class SendRing {
public:
    // A ring for the calling thread's loop; none where the system refuses one.
    static std::unique_ptr<SendRing> open();
    virtual ~SendRing() = default;

    // Sends slots[i] through senders[i]'s socket without waiting for room,
    // in order per socket, and sets errors[i] for each datagram the system
    // refused. Returns how many from the front it dealt with; the caller
    // sends the rest itself (a sender without a socket the ring can use, or
    // a ring that stopped working, which then stays unused).
    virtual std::size_t send(std::span<BatchSender* const> senders, std::span<const SendSlot> slots,
                             std::span<asio::error_code> errors) = 0;
};

}  // namespace zjo::turn::net::sys
