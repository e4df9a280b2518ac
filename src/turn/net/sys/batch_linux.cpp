/*
 * Moves datagrams with recvmmsg and sendmmsg, up to kMax in each system call, using header arrays
 * on the stack. Receiving makes one successful call and copies the results into the slots, while
 * sending repeats until everything is out or an error stops it. Neither waits: MSG_DONTWAIT
 * applies whatever mode the socket is in.
 */
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/message_header_posix.hpp"

namespace zjo::turn::net::sys {
namespace {
constexpr std::size_t kMax = 64;
}

std::expected<std::size_t, asio::error_code> receiveBatch(asio::ip::udp::socket& socket, std::span<RecvSlot> slots) {
    return receiveBatch(socket.native_handle(), slots);
}

SendResult sendBatch(asio::ip::udp::socket& socket, std::span<const SendSlot> slots) {
    return sendBatch(socket.native_handle(), slots);
}

std::expected<std::size_t, asio::error_code> receiveBatch(Descriptor fd, std::span<RecvSlot> slots) {
    // Only the entries in use are filled: the arrays stay uninitialised.
    std::array<mmsghdr, kMax> msgs;
    std::array<iovec, kMax> iov;
    std::array<DestinationControl, kMax> control;
    const std::size_t n = slots.size() < kMax ? slots.size() : kMax;
    for (std::size_t i = 0; i < n; ++i) {
        receiveHeader(msgs[i].msg_hdr, iov[i], control[i], slots[i]);
        msgs[i].msg_len = 0;
    }
    int got;
    // A signal that interrupts the call before anything arrived is no failure, so the call is made
    // again.
    do {
        got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Nothing waiting is an ordinary result, a count of 0, not an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(asio::error_code(errno, asio::error::get_system_category()));
    }
    for (int i = 0; i < got; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // For a cut datagram msg_len is the part that was stored, so length stays within the
        // buffer and only the flag tells of the loss.
        slots[k].length = msgs[k].msg_len;
        slots[k].truncated = (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        // The endpoint must take on the size of the address the kernel wrote into it.
        slots[k].from.resize(msgs[k].msg_hdr.msg_namelen);
        slots[k].to = destinationOf(msgs[k].msg_hdr);
    }
    return static_cast<std::size_t>(got);
}

SendResult sendBatch(Descriptor fd, std::span<const SendSlot> slots) {
    SendResult r;
    std::array<mmsghdr, kMax> msgs;
    std::array<iovec, kMax> iov;
    std::array<DestinationControl, kMax> control;
    // With 100 slots the first call offers 64 and the second 36. If the first takes only 10, the
    // second starts at slot 10 and offers 64 of the 90 left.
    while (r.sent < slots.size()) {
        const auto rest = slots.subspan(r.sent);
        const std::size_t n = rest.size() < kMax ? rest.size() : kMax;
        for (std::size_t i = 0; i < n; ++i) {
            sendHeader(msgs[i].msg_hdr, iov[i], control[i], rest[i]);
            msgs[i].msg_len = 0;
        }
        int sent;
        do {
            sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        // sendmmsg fails only when its first datagram does, so r.sent is the index of the refused
        // one, which the outbox relies on to skip it.
        if (sent < 0) {
            r.error = asio::error_code(errno, asio::error::get_system_category());
            return r;
        }
        r.sent += static_cast<std::size_t>(sent);
        if (static_cast<std::size_t>(sent) < n) {
            // The call stopped short: the next one reports why.
            if (sent == 0) {
                // Without an error of its own, a count of 0 would repeat this loop forever.
                r.error = asio::error::would_block;
                return r;
            }
        }
    }
    return r;
}

}  // namespace zjo::turn::net::sys
