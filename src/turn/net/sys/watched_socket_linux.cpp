#include <unistd.h>

#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net::sys {

WatchedSocket::WatchedSocket(asio::ip::udp::socket socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    fd_ = socket.release(ec);
    if (ec) fd_ = -1;
}

WatchedSocket::~WatchedSocket() { close(); }

void WatchedSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Without this a second close, such as the destructor's, could hit a descriptor number the
    // system has reused.
    fd_ = -1;
}

bool WatchedSocket::isOpen() const { return fd_ >= 0; }

std::optional<Descriptor> WatchedSocket::descriptor() const {
    if (fd_ < 0) return std::nullopt;
    return fd_;
}

std::expected<std::size_t, asio::error_code> WatchedSocket::receive(std::span<RecvSlot> slots) {
    if (fd_ < 0) return std::unexpected(asio::error::bad_descriptor);
    return receiveBatch(fd_, slots);
}

SendResult WatchedSocket::sendBatch(std::span<const SendSlot> slots) {
    if (fd_ < 0) return {0, asio::error::bad_descriptor};
    return sys::sendBatch(fd_, slots);
}

}  // namespace zjo::turn::net::sys
