/*
 * Takes the descriptor out of Asio and owns it from then on, with -1 standing for closed.
 */
#include <unistd.h>

#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/relayed_socket.hpp"

namespace zjo::turn::net::sys {

RelayedSocket::RelayedSocket(asio::ip::udp::socket socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    fd_ = socket.release(ec);
    // If the release fails, the parameter still owns the descriptor and closes it.
    if (ec) fd_ = -1;
}

RelayedSocket::~RelayedSocket() { close(); }

void RelayedSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps a second close() from hitting a reused descriptor number.
    fd_ = -1;
}

std::expected<std::size_t, asio::error_code> RelayedSocket::receive(std::span<RecvSlot> slots) {
    if (fd_ < 0) return std::unexpected(asio::error::bad_descriptor);
    return receiveBatch(fd_, slots);
}

SendResult RelayedSocket::sendBatch(std::span<const SendSlot> slots) {
    if (fd_ < 0) return {0, asio::error::bad_descriptor};
    return sys::sendBatch(fd_, slots);
}

}  // namespace zjo::turn::net::sys
