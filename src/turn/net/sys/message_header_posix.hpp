// The msghdr of one datagram in a batched receive or send: one buffer, the
// peer's address and room for the local one.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/destination_posix.hpp"

namespace zjo::turn::net::sys {

inline void pointHeader(msghdr& msg, iovec& iov, void* data, std::size_t length, void* name, std::size_t nameLength) {
    iov = {data, length};
    msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_name = name;
    msg.msg_namelen = static_cast<socklen_t>(nameLength);
}

// Takes a datagram into slot, with the address it was sent to.
inline void receiveHeader(msghdr& msg, iovec& iov, DestinationControl& room, RecvSlot& slot) {
    pointHeader(msg, iov, slot.buffer.data(), slot.buffer.size(), slot.from.data(), slot.from.capacity());
    expectDestination(msg, room);
}

// Sends slot's datagram from its source.
inline void sendHeader(msghdr& msg, iovec& iov, DestinationControl& room, const SendSlot& slot) {
    pointHeader(msg, iov, const_cast<std::uint8_t*>(slot.data), slot.length,
                const_cast<void*>(static_cast<const void*>(slot.to.data())), slot.to.size());
    leaveFrom(msg, room, slot.source);
}

}  // namespace zjo::turn::net::sys
