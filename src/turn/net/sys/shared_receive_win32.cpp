#include <algorithm>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/windows/overlapped_ptr.hpp>

#include "turn/net/sys/destination_win32.hpp"
#include "turn/net/sys/shared_receive.hpp"

namespace zjo::turn::net::sys {

// What an outstanding WSARecvMsg writes into until it completes.
struct SharedReceive::State {
    std::vector<std::uint8_t> buffer;
    asio::ip::udp::endpoint from;
    asio::ip::address_v4 to;
    WSABUF data{};
    DestinationControl control;
    WSAMSG msg{};
};

SharedReceive::SharedReceive(std::size_t bufferSize) : s_(std::make_unique<State>()) { s_->buffer.resize(bufferSize); }
SharedReceive::~SharedReceive() = default;

void SharedReceive::start(asio::ip::udp::socket& socket, Done done) {
    State& s = *s_;
    const SOCKET handle = socket.native_handle();
    const LPFN_WSARECVMSG receive = receiveMessage(handle);
    s.data = WSABUF{static_cast<ULONG>(s.buffer.size()), reinterpret_cast<char*>(s.buffer.data())};
    s.msg = WSAMSG{};
    s.msg.name = s.from.data();
    s.msg.namelen = static_cast<int>(s.from.capacity());
    s.msg.lpBuffers = &s.data;
    s.msg.dwBufferCount = 1;
    expectDestination(s.msg, s.control);
    if (receive == nullptr) {
        // No WSARecvMsg from this system's provider: no destination either.
        s.to = {};
        socket.async_receive_from(asio::buffer(s.buffer), s.from, std::move(done));
        return;
    }
    asio::windows::overlapped_ptr op(socket.get_executor(), [this, done = std::move(done)](
                                                                const asio::error_code& ec, std::size_t n) {
        State& st = *s_;
        // Windows writes the sender's length back; a system that does not
        // leaves the whole room, which still holds an IPv4 address.
        st.from.resize(static_cast<std::size_t>(std::clamp<int>(st.msg.namelen, 0, static_cast<int>(st.from.capacity()))));
        st.to = destinationOf(st.msg);
        done(ec, std::min(n, st.buffer.size()));
    });
    if (receive(handle, &s.msg, nullptr, op.get(), nullptr) == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        if (error != WSA_IO_PENDING) {
            op.complete(asio::error_code(error, asio::error::get_system_category()), 0);
            return;
        }
    }
    op.release();
}

std::span<const std::uint8_t> SharedReceive::bytes(std::size_t length) const {
    return std::span<const std::uint8_t>(s_->buffer).first(std::min(length, s_->buffer.size()));
}
const asio::ip::udp::endpoint& SharedReceive::from() const { return s_->from; }
asio::ip::address_v4 SharedReceive::to() const { return s_->to; }

}  // namespace zjo::turn::net::sys
