// One system call per datagram, for systems without batched calls.
#include <cerrno>
#include <thread>

#include <asio/detail/socket_types.hpp>

#include "turn/net/sys/batch.hpp"

namespace zjo::turn::net::sys {

std::expected<std::size_t, asio::error_code> receiveBatch(asio::ip::udp::socket& socket, std::span<RecvSlot> slots) {
    std::size_t n = 0;
    while (n < slots.size()) {
        asio::error_code ec;
        const std::size_t len =
            socket.receive_from(asio::buffer(slots[n].buffer.data(), slots[n].buffer.size()), slots[n].from, 0, ec);
        if (ec == asio::error::would_block) break;
        if (ec == asio::error::message_size) {
            // Cut to the buffer, as elsewhere.
            slots[n].length = slots[n].buffer.size();
            slots[n].truncated = true;
            ++n;
            continue;
        }
        if (ec) {
            if (n > 0) break;  // the error comes back with the next call
            return std::unexpected(ec);
        }
        slots[n].length = len;
        slots[n].truncated = false;
        ++n;
    }
    return n;
}

SendResult sendBatch(asio::ip::udp::socket& socket, std::span<const SendSlot> slots) {
    SendResult r;
    for (; r.sent < slots.size(); ++r.sent) {
        socket.send_to(asio::buffer(slots[r.sent].data, slots[r.sent].length), slots[r.sent].to, 0, r.error);
        if (r.error) return r;
    }
    return r;
}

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
    return h > 0 ? h : 1;
}

}  // namespace zjo::turn::net::sys
