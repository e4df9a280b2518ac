// An allocation's relayed UDP socket, read and written in batches. With the
// epoll backend (Linux) it leaves Asio's reactor once bound and is watched by
// the loop's own epoll set alone, so a datagram wakes one watcher; with the
// Asio backend (elsewhere, or chosen at build time) it stays an Asio socket.
#pragma once

#include <expected>
#include <span>

#include <asio/ip/udp.hpp>

#include "turn/net/sys/batch.hpp"

namespace zjo::turn::net::sys {

// Anything datagrams can be sent through in a batch.
class BatchSender {
public:
    virtual SendResult sendBatch(std::span<const SendSlot> slots) = 0;

protected:
    ~BatchSender() = default;
};

// The listening socket, as a sender.
class SocketSender final : public BatchSender {
public:
    explicit SocketSender(asio::ip::udp::socket& socket) : socket_(socket) {}
    SendResult sendBatch(std::span<const SendSlot> slots) override { return sys::sendBatch(socket_, slots); }

private:
    asio::ip::udp::socket& socket_;
};

// The listening socket when several loops send through it at once.
class SharedSocketSender final : public BatchSender {
public:
    explicit SharedSocketSender(asio::ip::udp::socket& socket) : socket_(socket.native_handle()) {}
    SendResult sendBatch(std::span<const SendSlot> slots) override { return sys::sendBatch(socket_, slots); }

private:
    asio::ip::udp::socket::native_handle_type socket_;
};

class RelayedSocket final : public BatchSender {
public:
    explicit RelayedSocket(asio::ip::udp::socket socket);
    ~RelayedSocket();
    RelayedSocket(const RelayedSocket&) = delete;
    RelayedSocket& operator=(const RelayedSocket&) = delete;

    std::expected<std::size_t, asio::error_code> receive(std::span<RecvSlot> slots);
    SendResult sendBatch(std::span<const SendSlot> slots) override;
    void close();

#if defined(ZJO_NET_EPOLL)
    int native() const { return fd_; }

private:
    int fd_ = -1;
#else
    asio::ip::udp::socket& socket() { return socket_; }

private:
    asio::ip::udp::socket socket_;
#endif
};

}  // namespace zjo::turn::net::sys
