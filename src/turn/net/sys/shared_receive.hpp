// Receives on a socket that several threads read through one io_context (the
// UDP fan-in), each bringing the machine's address the datagram was sent to:
// an overlapped WSARecvMsg on Windows' completion port, a readiness wait and
// recvmsg elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <asio/ip/udp.hpp>

namespace zjo::turn::net::sys {

class SharedReceive {
public:
    // Done: the error (message_size for a datagram cut to the buffer) and
    // the length; runs on a thread of the socket's io_context.
    using Done = std::function<void(const asio::error_code&, std::size_t)>;

    explicit SharedReceive(std::size_t bufferSize);
    ~SharedReceive();
    SharedReceive(const SharedReceive&) = delete;
    SharedReceive& operator=(const SharedReceive&) = delete;

    // One receive at a time; start the next from done.
    void start(asio::ip::udp::socket& socket, Done done);
    // What the last receive brought.
    std::span<const std::uint8_t> bytes(std::size_t length) const;
    const asio::ip::udp::endpoint& from() const;
    asio::ip::address_v4 to() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace zjo::turn::net::sys
