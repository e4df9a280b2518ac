// One system call per datagram, for systems without batched calls.
#include <cerrno>

#include <asio/detail/socket_types.hpp>
#if defined(_WIN32)
#include "turn/net/sys/destination_win32.hpp"
#else
#include <sys/socket.h>
#include <sys/uio.h>

#include "turn/net/sys/destination_posix.hpp"
#endif

#include "turn/net/sys/batch.hpp"

namespace zjo::turn::net::sys {

#if defined(_WIN32)
// A datagram longer than the buffer comes back cut, with WSAEMSGSIZE (which
// Asio's own receive passes off as success, so the call is made here).
// WSARecvMsg brings the address it was sent to; recvfrom where the system
// offers no WSARecvMsg.
std::expected<std::size_t, asio::error_code> receiveBatch(Descriptor s, std::span<RecvSlot> slots) {
    // Looked up once for the whole batch; null selects the recvfrom path for each datagram.
    const LPFN_WSARECVMSG receive = receiveMessage(s);
    std::size_t n = 0;
    while (n < slots.size()) {
        RecvSlot& slot = slots[n];
        // Set anew for each datagram, since both calls replace the capacity given here with the
        // length of the sender's address.
        int fromLength = static_cast<int>(slot.from.capacity());
        // Lives until the end of the round, because destinationOf reads the message only after the
        // call has returned.
        DestinationControl control;
        WSABUF buffer{static_cast<ULONG>(slot.buffer.size()), reinterpret_cast<char*>(slot.buffer.data())};
        WSAMSG msg{};
        int len;
        int error = 0;
        if (receive != nullptr) {
            msg.name = slot.from.data();
            msg.namelen = fromLength;
            msg.lpBuffers = &buffer;
            msg.dwBufferCount = 1;
            expectDestination(msg, control);
            DWORD got = 0;
            len = receive(s, &msg, &got, nullptr, nullptr) == SOCKET_ERROR ? SOCKET_ERROR : static_cast<int>(got);
            // Brings the length to where recvfrom leaves it, so the code below serves both paths.
            fromLength = msg.namelen;
        } else {
            len = ::recvfrom(s, buffer.buf, static_cast<int>(buffer.len), 0, slot.from.data(), &fromLength);
        }
        if (len == SOCKET_ERROR) {
            error = ::WSAGetLastError();
            // Windows has no MSG_DONTWAIT, so this result, which ends the batch, depends on the
            // socket being in non-blocking mode.
            if (error == WSAEWOULDBLOCK) break;
            if (error == WSAEMSGSIZE) {
                slot.from.resize(static_cast<std::size_t>(fromLength));
                // The call reported an error in place of a length, but a cut datagram has filled
                // the buffer, so its size is the length.
                slot.length = slot.buffer.size();
                slot.truncated = true;
                // recvfrom cannot tell the destination, so the slot gets 0.0.0.0. It is written in
                // either case, as slots are reused and would keep an earlier datagram's address.
                slot.to = receive != nullptr ? destinationOf(msg) : asio::ip::address_v4();
                ++n;
                continue;
            }
            // The datagrams already taken must reach the caller, and an error result could not
            // carry their count.
            if (n > 0) break;  // the error comes back with the next call
            return std::unexpected(asio::error_code(error, asio::error::get_system_category()));
        }
        slot.from.resize(static_cast<std::size_t>(fromLength));
        slot.length = static_cast<std::size_t>(len);
        slot.truncated = false;
        slot.to = receive != nullptr ? destinationOf(msg) : asio::ip::address_v4();
        ++n;
    }
    return n;
}
#else
// A datagram longer than the buffer comes back cut without an error; only
// recvmsg's flags tell.
std::expected<std::size_t, asio::error_code> receiveBatch(Descriptor socket, std::span<RecvSlot> slots) {
    std::size_t n = 0;
    // With 32 slots and five datagrams waiting, the sixth recvmsg finds nothing, the loop breaks
    // and the count returned is 5.
    while (n < slots.size()) {
        RecvSlot& slot = slots[n];
        iovec iov{slot.buffer.data(), slot.buffer.size()};
        DestinationControl control;
        msghdr msg{};
        msg.msg_name = slot.from.data();
        // Tells the kernel how much room the endpoint has; the call replaces it with the address's
        // real length, which the resize below needs.
        msg.msg_namelen = static_cast<socklen_t>(slot.from.capacity());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        expectDestination(msg, control);
        ssize_t len;
        // Only an interrupted call is repeated; any other failure leaves errno for the checks
        // below.
        do {
            len = ::recvmsg(socket, &msg, MSG_DONTWAIT);
        } while (len < 0 && errno == EINTR);
        if (len < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (n > 0) break;  // the error comes back with the next call
            return std::unexpected(asio::error_code(errno, asio::error::get_system_category()));
        }
        slot.from.resize(msg.msg_namelen);
        // A length of 0 is an empty datagram, not an end of stream, and it takes up a slot like
        // any other.
        slot.length = static_cast<std::size_t>(len);
        // Assigned for each datagram, so a reused slot does not keep an earlier true.
        slot.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        slot.to = destinationOf(msg);
        ++n;
    }
    return n;
}
#endif

std::expected<std::size_t, asio::error_code> receiveBatch(asio::ip::udp::socket& socket, std::span<RecvSlot> slots) {
    return receiveBatch(socket.native_handle(), slots);
}

// Asio's own send_to would do for a datagram without a source; one path for all.
SendResult sendBatch(asio::ip::udp::socket& socket, std::span<const SendSlot> slots) {
    return sendBatch(socket.native_handle(), slots);
}

// Makes one call per slot and stops at the first failure. r.sent is both the loop index and the
// result: if the third of five is refused, the return skips the increment and the caller gets 2
// with the error, so slot 2 is the one refused. An empty span gives 0 and no error.
SendResult sendBatch(Descriptor socket, std::span<const SendSlot> slots) {
    SendResult r;
    for (; r.sent < slots.size(); ++r.sent) {
        const SendSlot& slot = slots[r.sent];
#if defined(_WIN32)
        int n;
        // Without a source to name, plain sendto is enough; WSASendMsg is needed only to carry the
        // control data that names one.
        if (slot.source.is_unspecified()) {
            n = ::sendto(socket, reinterpret_cast<const char*>(slot.data), static_cast<int>(slot.length), 0,
                         slot.to.data(), static_cast<int>(slot.to.size()));
        } else {
            // WSABUF has no const form; the cast is sound because sending only reads the bytes.
            WSABUF buffer{static_cast<ULONG>(slot.length), reinterpret_cast<char*>(const_cast<std::uint8_t*>(slot.data))};
            DestinationControl control;
            WSAMSG msg{};
            msg.name = const_cast<sockaddr*>(slot.to.data());
            msg.namelen = static_cast<int>(slot.to.size());
            msg.lpBuffers = &buffer;
            msg.dwBufferCount = 1;
            leaveFrom(msg, control, slot.source);
            DWORD sent = 0;
            n = ::WSASendMsg(socket, &msg, 0, &sent, nullptr, nullptr) == SOCKET_ERROR ? SOCKET_ERROR
                                                                                      : static_cast<int>(sent);
        }
        // A full send buffer on a non-blocking socket ends up here as well, so the caller sees
        // WSAEWOULDBLOCK like any other error.
        if (n == SOCKET_ERROR) {
            r.error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
            return r;
        }
#else
        // iovec and msghdr take non-const pointers though sendmsg only reads through them, hence
        // the casts here and on the address.
        iovec iov{const_cast<std::uint8_t*>(slot.data), slot.length};
        DestinationControl control;
        msghdr msg{};
        msg.msg_name = const_cast<void*>(static_cast<const void*>(slot.to.data()));
        msg.msg_namelen = static_cast<socklen_t>(slot.to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Called for an unspecified source too, unlike the Windows branch, so one sendmsg path
        // serves both cases.
        leaveFrom(msg, control, slot.source);
        ssize_t n;
        do {
            n = ::sendmsg(socket, &msg, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // A datagram goes out whole or not at all, so a result that is not negative needs no
        // comparison with the length. EAGAIN from a full buffer is returned as an error, not
        // waited out.
        if (n < 0) {
            r.error = asio::error_code(errno, asio::error::get_system_category());
            return r;
        }
#endif
    }
    return r;
}

}  // namespace zjo::turn::net::sys
