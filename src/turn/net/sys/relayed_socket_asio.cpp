/*
 * Keeps the relayed socket inside Asio and passes its reads and writes to the batch functions.
 */
#include "common/error.hpp"
#include "common/log.hpp"
#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/relayed_socket.hpp"

namespace zjo::turn::net::sys {

RelayedSocket::RelayedSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    // A failure is only logged and the socket stays in use.
    if (ec) log::print("relayed socket non-blocking mode not applied: " + systemError(ec).message());
}

RelayedSocket::~RelayedSocket() { close(); }

void RelayedSocket::close() {
    asio::error_code ec;
    // The check lets the destructor follow an explicit close().
    if (socket_.is_open()) socket_.close(ec);
}

std::expected<std::size_t, asio::error_code> RelayedSocket::receive(std::span<RecvSlot> slots) {
    return receiveBatch(socket_, slots);
}

// Without sys:: the member's own name would hide the free function.
SendResult RelayedSocket::sendBatch(std::span<const SendSlot> slots) { return sys::sendBatch(socket_, slots); }

}  // namespace zjo::turn::net::sys
