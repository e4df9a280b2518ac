// Datagrams in batches: many receives or sends in one system call where the
// system offers it (recvmmsg/sendmmsg), one call each elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <asio/ip/udp.hpp>

namespace zjo::turn::net::sys {

// A socket as the system knows it, for calls made on the bare socket.
using Descriptor = asio::ip::udp::socket::native_handle_type;

struct RecvSlot {
    std::span<std::uint8_t> buffer;  // where the datagram goes; a longer one is cut
    std::size_t length = 0;
    bool truncated = false;  // the datagram was longer than the buffer
    asio::ip::udp::endpoint from;
    // The machine's address the datagram was sent to, where the socket
    // reports it (see reportDestinations); 0.0.0.0 otherwise.
    asio::ip::address_v4 to;
};

// Takes what is waiting, up to slots.size() datagrams, without blocking; 0
// when nothing waits. A count below slots.size() means the socket is drained.
std::expected<std::size_t, asio::error_code> receiveBatch(asio::ip::udp::socket& socket, std::span<RecvSlot> slots);
// The same over the bare socket, for a socket that has left Asio's reactor.
std::expected<std::size_t, asio::error_code> receiveBatch(Descriptor socket, std::span<RecvSlot> slots);

struct SendSlot {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    asio::ip::udp::endpoint to;
    // The address it leaves from: one of the machine's own, the one a
    // client sent to; 0.0.0.0 leaves the choice to the system's routes.
    asio::ip::address_v4 source;
};

// Sends from the front, in order: how many were sent before the first
// failure (whose error comes back with it), or all of them.
struct SendResult {
    std::size_t sent = 0;
    asio::error_code error;
};
SendResult sendBatch(asio::ip::udp::socket& socket, std::span<const SendSlot> slots);

// The same over the bare socket, for a socket that several threads send
// through at once: nothing but the system call touches it.
SendResult sendBatch(Descriptor socket, std::span<const SendSlot> slots);

}  // namespace zjo::turn::net::sys
