// One system call per datagram, for systems without batched calls.
#include <cerrno>
#include <thread>

#include <asio/detail/socket_types.hpp>
#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include "turn/net/sys/batch.hpp"

namespace zjo::turn::net::sys {

#if defined(_WIN32)
// A datagram longer than the buffer comes back cut, with WSAEMSGSIZE (which
// Asio's own receive passes off as success, so the call is made here).
std::expected<std::size_t, asio::error_code> receiveBatch(asio::ip::udp::socket& socket, std::span<RecvSlot> slots) {
    // Slots below n are filled and the rest untouched, so the returned count tells the caller how
    // far to read.
    std::size_t n = 0;
    while (n < slots.size()) {
        RecvSlot& slot = slots[n];
        // In and out: recvfrom takes the room for the address and writes back the length used, so
        // it is set afresh for every datagram.
        int fromLength = static_cast<int>(slot.from.capacity());
        const int len = ::recvfrom(socket.native_handle(), reinterpret_cast<char*>(slot.buffer.data()),
                                   static_cast<int>(slot.buffer.size()), 0, slot.from.data(), &fromLength);
        if (len == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK) break;
            // The datagram is consumed although the call failed, so it counts as received, with
            // length set to the whole buffer.
            if (error == WSAEMSGSIZE) {
                slot.from.resize(static_cast<std::size_t>(fromLength));
                slot.length = slot.buffer.size();
                slot.truncated = true;
                ++n;
                continue;
            }
            if (n > 0) break;  // the error comes back with the next call
            return std::unexpected(asio::error_code(error, asio::error::get_system_category()));
        }
        slot.from.resize(static_cast<std::size_t>(fromLength));
        slot.length = static_cast<std::size_t>(len);
        slot.truncated = false;
        ++n;
    }
    return n;
}
#else
// A datagram longer than the buffer comes back cut without an error; only
// recvmsg's flags tell.
std::expected<std::size_t, asio::error_code> receiveBatch(asio::ip::udp::socket& socket, std::span<RecvSlot> slots) {
    std::size_t n = 0;
    while (n < slots.size()) {
        RecvSlot& slot = slots[n];
        iovec iov{slot.buffer.data(), slot.buffer.size()};
        // Built anew on each pass, because recvmsg overwrites msg_namelen and msg_flags with what
        // it found.
        msghdr msg{};
        msg.msg_name = slot.from.data();
        msg.msg_namelen = static_cast<socklen_t>(slot.from.capacity());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t len;
        do {
            // MSG_DONTWAIT keeps this call from waiting whatever the socket's mode; the Windows
            // call passes no flag and depends on that mode.
            len = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
        } while (len < 0 && errno == EINTR);
        if (len < 0) {
            // A drained socket is no error: the result is n, which is 0 when nothing was waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (n > 0) break;  // the error comes back with the next call
            return std::unexpected(asio::error_code(errno, asio::error::get_system_category()));
        }
        slot.from.resize(msg.msg_namelen);
        slot.length = static_cast<std::size_t>(len);
        // A 1500-byte datagram read into a 1200-byte buffer gives len 1200 with MSG_TRUNC set.
        slot.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        ++n;
    }
    return n;
}
#endif

// The loop index is the result itself: if the third of five datagrams fails, sent is 2, error is
// set and the last two are not tried.
SendResult sendBatch(asio::ip::udp::socket& socket, std::span<const SendSlot> slots) {
    SendResult r;
    for (; r.sent < slots.size(); ++r.sent) {
        // The socket's non_blocking mode decides whether a full send buffer waits here or ends the
        // batch with would_block.
        socket.send_to(asio::buffer(slots[r.sent].data, slots[r.sent].length), slots[r.sent].to, 0, r.error);
        if (r.error) return r;
    }
    return r;
}

// Works on the bare handle and touches no Asio socket object, which is what lets
// SharedSocketSender serve several loops. It stops at the first failure like the overload above.
SendResult sendBatch(asio::ip::udp::socket::native_handle_type socket, std::span<const SendSlot> slots) {
    SendResult r;
    for (; r.sent < slots.size(); ++r.sent) {
        const SendSlot& slot = slots[r.sent];
#if defined(_WIN32)
        const int n = ::sendto(socket, reinterpret_cast<const char*>(slot.data), static_cast<int>(slot.length), 0,
                               slot.to.data(), static_cast<int>(slot.to.size()));
        if (n == SOCKET_ERROR) {
            r.error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
            return r;
        }
#else
        ssize_t n;
        do {
            n = ::sendto(socket, slot.data, slot.length, MSG_DONTWAIT, slot.to.data(),
                         static_cast<socklen_t>(slot.to.size()));
        } while (n < 0 && errno == EINTR);
        // A full buffer ends up here too, as EAGAIN, with sent naming the datagram to resume from.
        if (n < 0) {
            r.error = asio::error_code(errno, asio::error::get_system_category());
            return r;
        }
#endif
    }
    return r;
}

unsigned usableProcessors() {
    const unsigned h = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; callers get at least 1.
    return h > 0 ? h : 1;
}

}  // namespace zjo::turn::net::sys
