// The relay's entrances on Asio: the UDP socket and the TCP listener with its
// connections, the relayed sockets of their allocations, and one timer per
// engine. Bytes come in here, go through the engine, and leave here. Each
// entrance lives on one io_context run by one thread, so the engine and
// everything below are touched from that thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/engine/engine.hpp"

namespace zjo::turn::net {

TransportAddress toTransport(const asio::ip::address& ip, std::uint16_t port);
inline TransportAddress toTransport(const asio::ip::udp::endpoint& e) { return toTransport(e.address(), e.port()); }
inline TransportAddress toTransport(const asio::ip::tcp::endpoint& e) { return toTransport(e.address(), e.port()); }
asio::ip::address toAsio(const IpAddress& ip);

Now clockNow();

// A relayed socket as the relay's port chooser opens it.
struct BoundSocket {
    asio::ip::udp::socket socket;
    TransportAddress relayed;
};
using PortChooserFn = std::function<Result<BoundSocket>(asio::io_context& io, std::uint16_t requestedPort)>;

// What the UDP and TCP entrances share: the engine with its timer, the port
// chooser, and the buffer that relayed sockets are read into.
class Entrance : private PortChooser {
public:
    Entrance(asio::io_context& io, const EngineSettings& settings, PortChooserFn chooser);
    virtual ~Entrance();
    Entrance(const Entrance&) = delete;
    Entrance& operator=(const Entrance&) = delete;

    Engine& engine() { return engine_; }
    asio::io_context& io() { return io_; }
    // After any change to the engine's state: the timer follows its next deadline.
    void rearm();
    std::span<std::uint8_t> peerBuffer() { return peerBuffer_; }

protected:
    // Ends the timer and every allocation.
    void stopEngine();

private:
    Result<RelayedPort> choose(std::uint16_t requestedPort, Allocation* owner) override;

    asio::io_context& io_;
    PortChooserFn chooser_;
    PooledRandom random_;
    std::vector<std::uint8_t> peerBuffer_;
    Engine engine_;
    asio::steady_timer timer_;
    std::optional<std::int64_t> armedFor_;
    std::shared_ptr<bool> alive_;
};

class UdpEntrance final : public Entrance {
public:
    UdpEntrance(asio::io_context& io, asio::ip::udp::socket socket, const EngineSettings& settings,
                PortChooserFn chooser);
    ~UdpEntrance() override;

    void start();
    // Closes the socket; the allocations of this entrance end with it.
    Status close();

private:
    void wait();
    void drain();

    asio::ip::udp::socket socket_;
    TransportAddress local_;
    std::vector<std::uint8_t> buffer_;
    std::shared_ptr<bool> alive_;
};

class TcpConnection;

class TcpEntrance final : public Entrance {
public:
    // Bytes queued for one client beyond which further messages are dropped.
    static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

    TcpEntrance(asio::io_context& io, asio::ip::tcp::acceptor acceptor, const EngineSettings& settings,
                PortChooserFn chooser);
    ~TcpEntrance() override;

    void start();
    // Closes the listener, every connection and every allocation.
    Status close();

    void forget(const std::shared_ptr<TcpConnection>& c);
    std::size_t connectionCount() const { return connections_.size(); }

private:
    void accept();

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::unordered_set<std::shared_ptr<TcpConnection>> connections_;
    std::shared_ptr<bool> alive_;
};

}  // namespace zjo::turn::net
