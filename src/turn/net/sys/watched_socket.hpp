// A UDP socket the loop's watch reads, in batches: an allocation's relayed
// socket, and with the epoll backend the listening socket too. With the epoll
// backend (Linux) it leaves Asio's reactor and is watched by the loop's own
// epoll set alone, so a datagram wakes one watcher; with the Asio backend
// (elsewhere, or chosen at build time) it stays an Asio socket. Both
// backends give the same members; only what the socket is kept as differs.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include <asio/ip/udp.hpp>

#include "turn/net/sys/batch.hpp"

namespace zjo::turn::net::sys {

// Anything datagrams can be sent through in a batch.
class BatchSender {
public:
    virtual SendResult sendBatch(std::span<const SendSlot> slots) = 0;
    // The socket's descriptor, for sends gathered across sockets into one
    // call (the send ring); none: this sender takes its datagrams through
    // sendBatch alone.
    virtual std::optional<Descriptor> descriptor() const { return std::nullopt; }

protected:
    ~BatchSender() = default;
};

// The listening socket, as a sender.
class SocketSender final : public BatchSender {
public:
    explicit SocketSender(asio::ip::udp::socket& socket) : socket_(socket) {}
    SendResult sendBatch(std::span<const SendSlot> slots) override { return sys::sendBatch(socket_, slots); }
    std::optional<Descriptor> descriptor() const override { return socket_.native_handle(); }

private:
    asio::ip::udp::socket& socket_;
};

// The listening socket when several loops send through it at once.
class SharedSocketSender final : public BatchSender {
public:
    explicit SharedSocketSender(asio::ip::udp::socket& socket) : socket_(socket.native_handle()) {}
    SendResult sendBatch(std::span<const SendSlot> slots) override { return sys::sendBatch(socket_, slots); }
    std::optional<Descriptor> descriptor() const override { return socket_; }

private:
    Descriptor socket_;
};

class WatchedSocket final : public BatchSender {
public:
    explicit WatchedSocket(asio::ip::udp::socket socket);
    ~WatchedSocket();
    WatchedSocket(const WatchedSocket&) = delete;
    WatchedSocket& operator=(const WatchedSocket&) = delete;

    std::expected<std::size_t, asio::error_code> receive(std::span<RecvSlot> slots);
    SendResult sendBatch(std::span<const SendSlot> slots) override;
    void close();
    bool isOpen() const;
    // While open; what the epoll watch waits on.
    std::optional<Descriptor> descriptor() const override;

    // The Asio watch's way to the socket it waits on; defined beside that
    // watch, the one backend that needs it.
    struct Waits;

private:
#if defined(ZJO_NET_EPOLL)
    Descriptor fd_ = -1;  // out of Asio's reactor, in the loop's epoll set alone
#else
    asio::ip::udp::socket socket_;
#endif
};

}  // namespace zjo::turn::net::sys
