#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "turn/net/sys/destination_posix.hpp"
#include "turn/net/sys/shared_receive.hpp"

namespace zjo::turn::net::sys {

struct SharedReceive::State {
    std::vector<std::uint8_t> buffer;
    asio::ip::udp::endpoint from;
    asio::ip::address_v4 to;
};

SharedReceive::SharedReceive(std::size_t bufferSize) : s_(std::make_unique<State>()) { s_->buffer.resize(bufferSize); }
SharedReceive::~SharedReceive() = default;

void SharedReceive::start(asio::ip::udp::socket& socket, Done done) {
    socket.async_wait(asio::ip::udp::socket::wait_read, [this, &socket, done = std::move(done)](
                                                            const asio::error_code& ec) mutable {
        if (ec) return done(ec, 0);
        State& s = *s_;
        iovec iov{s.buffer.data(), s.buffer.size()};
        DestinationControl control;
        msghdr msg{};
        msg.msg_name = s.from.data();
        msg.msg_namelen = static_cast<socklen_t>(s.from.capacity());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        expectDestination(msg, control);
        ssize_t n;
        do {
            n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // Another thread took the datagram this wait was woken for.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return start(socket, std::move(done));
        if (n < 0) return done(asio::error_code(errno, asio::error::get_system_category()), 0);
        s.from.resize(msg.msg_namelen);
        s.to = destinationOf(msg);
        const auto length = static_cast<std::size_t>(n);
        done((msg.msg_flags & MSG_TRUNC) != 0 ? asio::error::message_size : asio::error_code(),
             std::min(length, s.buffer.size()));
    });
}

std::span<const std::uint8_t> SharedReceive::bytes(std::size_t length) const {
    return std::span<const std::uint8_t>(s_->buffer).first(std::min(length, s_->buffer.size()));
}
const asio::ip::udp::endpoint& SharedReceive::from() const { return s_->from; }
asio::ip::address_v4 SharedReceive::to() const { return s_->to; }

}  // namespace zjo::turn::net::sys
