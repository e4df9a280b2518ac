#include "common/error.hpp"
#include "common/log.hpp"
#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net::sys {

WatchedSocket::WatchedSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    // A failure is only logged; the socket is kept in the mode it has.
    if (ec) log::print("UDP socket non-blocking mode not applied: " + systemError(ec).message());
}

WatchedSocket::~WatchedSocket() { close(); }

void WatchedSocket::close() {
    asio::error_code ec;
    // The error code overload matters: an exception from here would leave the destructor and end
    // the program.
    if (socket_.is_open()) socket_.close(ec);
}

bool WatchedSocket::isOpen() const { return socket_.is_open(); }

std::optional<Descriptor> WatchedSocket::descriptor() const {
    if (!socket_.is_open()) return std::nullopt;
    return const_cast<asio::ip::udp::socket&>(socket_).native_handle();  // Asio has no const form
}

std::expected<std::size_t, asio::error_code> WatchedSocket::receive(std::span<RecvSlot> slots) {
    return receiveBatch(socket_, slots);
}

SendResult WatchedSocket::sendBatch(std::span<const SendSlot> slots) { return sys::sendBatch(socket_, slots); }

}  // namespace zjo::turn::net::sys
