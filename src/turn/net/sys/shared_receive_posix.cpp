#include <algorithm>
#include <vector>

#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/shared_receive.hpp"

namespace zjo::turn::net::sys {

struct SharedReceive::State {
    std::vector<std::uint8_t> buffer;
    RecvSlot slot;
};

SharedReceive::SharedReceive(std::size_t bufferSize) : s_(std::make_unique<State>()) {
    s_->buffer.resize(bufferSize);
    s_->slot.buffer = s_->buffer;
}
SharedReceive::~SharedReceive() = default;

// A wait for the socket to be readable, then one receive without waiting.
void SharedReceive::start(asio::ip::udp::socket& socket, Done done) {
    socket.async_wait(asio::ip::udp::socket::wait_read,
                      [this, &socket, done = std::move(done)](const asio::error_code& ec) mutable {
                          if (ec) return done(ec, 0);
                          const auto got = receiveBatch(socket, std::span(&s_->slot, 1));
                          if (!got) return done(got.error(), 0);
                          // Another thread took the datagram this wait was woken for.
                          if (*got == 0) return start(socket, std::move(done));
                          done(s_->slot.truncated ? asio::error::message_size : asio::error_code(), s_->slot.length);
                      });
}

std::span<const std::uint8_t> SharedReceive::bytes(std::size_t length) const {
    return std::span<const std::uint8_t>(s_->buffer).first(std::min(length, s_->buffer.size()));
}
const asio::ip::udp::endpoint& SharedReceive::from() const { return s_->slot.from; }
asio::ip::address_v4 SharedReceive::to() const { return s_->slot.to; }

}  // namespace zjo::turn::net::sys
