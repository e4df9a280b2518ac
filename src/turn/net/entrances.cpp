#include "turn/net/entrances.hpp"

#include <cstring>
#include <deque>

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include "turn/codec/framer.hpp"
#include "turn/net/sys/socket_options.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Datagrams taken from one socket before others get their turn.
constexpr int kDrainBatch = 64;

Error socketError(const asio::error_code& ec) { return Error(ec.message(), ec); }

// Errors of one datagram that leave the socket usable: an ICMP report of an
// earlier send, or a datagram larger than the buffer.
bool transientReceiveError(const asio::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::message_size || ec == asio::error::network_unreachable ||
           ec == asio::error::host_unreachable || ec == asio::error::interrupted;
}

class NetRelaySocket final : public RelaySocket {
public:
    struct State {
        explicit State(udp::socket s) : socket(std::move(s)) {}
        udp::socket socket;
        Entrance* entrance = nullptr;
        Allocation* owner = nullptr;
        bool closed = false;
    };

    explicit NetRelaySocket(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~NetRelaySocket() override {
        s_->closed = true;
        asio::error_code ec;
        s_->socket.close(ec);
    }

    Status sendTo(const TransportAddress& peer, std::span<const std::uint8_t> data) override {
        asio::error_code ec;
        s_->socket.send_to(asio::buffer(data.data(), data.size()), udp::endpoint(toAsio(peer.ip), peer.port), 0, ec);
        if (ec) return std::unexpected(socketError(ec));
        return {};
    }

    static void wait(const std::shared_ptr<State>& s) {
        s->socket.async_wait(udp::socket::wait_read, [s](const asio::error_code& ec) {
            if (s->closed) return;
            if (ec) {
                s->entrance->engine().onRelayFailed(*s->owner);
                s->entrance->rearm();
                return;
            }
            drain(s);
        });
    }

private:
    static void drain(const std::shared_ptr<State>& s) {
        Entrance& e = *s->entrance;
        auto buf = e.peerBuffer();
        const auto data = buf.subspan(Engine::kPeerHeadroom, buf.size() - Engine::kPeerHeadroom - Engine::kPeerTailroom);
        const Now now = clockNow();
        for (int i = 0; i < kDrainBatch; ++i) {
            udp::endpoint from;
            asio::error_code ec;
            const std::size_t n = s->socket.receive_from(asio::buffer(data.data(), data.size()), from, 0, ec);
            if (ec == asio::error::would_block) break;
            if (ec && transientReceiveError(ec)) continue;
            if (ec) {
                e.engine().onRelayFailed(*s->owner);  // destroys this socket's owner
                e.rearm();
                return;
            }
            e.engine().onPeer(*s->owner, toTransport(from), buf, n, now);
            if (s->closed) return;
        }
        wait(s);
    }

    std::shared_ptr<State> s_;
};

class UdpLink final : public ClientLink {
public:
    UdpLink(udp::socket& socket, const udp::endpoint& to) : socket_(socket), to_(to) {}
    Status send(std::span<const std::uint8_t> bytes) override {
        asio::error_code ec;
        socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to_, 0, ec);
        if (ec) return std::unexpected(socketError(ec));
        return {};
    }
    std::shared_ptr<ClientLink> retain() override { return std::make_shared<UdpLink>(socket_, to_); }

private:
    udp::socket& socket_;
    udp::endpoint to_;
};

}  // namespace

TransportAddress toTransport(const asio::ip::address& ip, std::uint16_t port) {
    TransportAddress t;
    if (ip.is_v4()) {
        t.ip = IpAddress::v4(ip.to_v4().to_uint());
    } else {
        const auto b = ip.to_v6().to_bytes();
        t.ip = IpAddress::fromBytes(b)->canonical();
    }
    t.port = port;
    return t;
}

asio::ip::address toAsio(const IpAddress& ip) {
    const IpAddress c = ip.canonical();
    if (c.is4()) return asio::ip::address_v4(c.v4HostOrder());
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), c.bytes().data(), b.size());
    return asio::ip::address_v6(b);
}

Now clockNow() {
    using namespace std::chrono;
    return Now{duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
               duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()};
}

// ---- Entrance ----

Entrance::Entrance(asio::io_context& io, const EngineSettings& settings, PortChooserFn chooser)
    : io_(io),
      chooser_(std::move(chooser)),
      peerBuffer_(Engine::kPeerHeadroom + 1600 + Engine::kPeerTailroom),
      engine_(settings, *this, random_),
      timer_(io),
      alive_(std::make_shared<bool>(true)) {}

Entrance::~Entrance() { *alive_ = false; }

Result<RelayedPort> Entrance::choose(std::uint16_t requestedPort, Allocation* owner) {
    auto bound = chooser_(io_, requestedPort);
    if (!bound) return std::unexpected(bound.error());
    sys::ignoreUdpResets(bound->socket);
    asio::error_code ec;
    bound->socket.non_blocking(true, ec);
    auto state = std::make_shared<NetRelaySocket::State>(std::move(bound->socket));
    state->entrance = this;
    state->owner = owner;
    RelayedPort port{std::make_unique<NetRelaySocket>(state), bound->relayed};
    if (owner != nullptr) NetRelaySocket::wait(state);
    return port;
}

void Entrance::rearm() {
    const auto next = engine_.nextDeadline();
    if (!next || (armedFor_ && *armedFor_ <= *next)) return;
    armedFor_ = next;
    const auto delay = std::chrono::milliseconds(*next - clockNow().monoMs);
    timer_.expires_after(delay.count() > 0 ? delay : std::chrono::milliseconds(0));
    timer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
        if (!*alive || ec == asio::error::operation_aborted) return;
        armedFor_.reset();
        engine_.expire(clockNow());
        rearm();
    });
}

void Entrance::stopEngine() {
    *alive_ = false;
    timer_.cancel();
    engine_.closeAll();
}

// ---- UDP ----

UdpEntrance::UdpEntrance(asio::io_context& io, udp::socket socket, const EngineSettings& settings,
                         PortChooserFn chooser)
    : Entrance(io, settings, std::move(chooser)),
      socket_(std::move(socket)),
      buffer_(settings.maxClientMessage),
      alive_(std::make_shared<bool>(true)) {
    asio::error_code ec;
    local_ = toTransport(socket_.local_endpoint(ec));
    sys::ignoreUdpResets(socket_);
    socket_.non_blocking(true, ec);
}

UdpEntrance::~UdpEntrance() {
    *alive_ = false;
    (void)close();
}

void UdpEntrance::start() { wait(); }

Status UdpEntrance::close() {
    *alive_ = false;
    asio::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    stopEngine();
    if (ec) return std::unexpected(socketError(ec));
    return {};
}

void UdpEntrance::wait() {
    socket_.async_wait(udp::socket::wait_read, [this, alive = alive_](const asio::error_code& ec) {
        if (!*alive) return;
        if (ec) {
            // The socket is gone: this entrance's allocations end with it.
            stopEngine();
            return;
        }
        drain();
    });
}

void UdpEntrance::drain() {
    const Now now = clockNow();
    for (int i = 0; i < kDrainBatch; ++i) {
        udp::endpoint from;
        asio::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buffer_), from, 0, ec);
        if (ec == asio::error::would_block) break;
        if (ec && transientReceiveError(ec)) continue;
        if (ec) {
            stopEngine();
            return;
        }
        UdpLink link(socket_, from);
        engine().onClient(link, FiveTuple{toTransport(from), local_}, std::span<const std::uint8_t>(buffer_.data(), n),
                          now);
    }
    rearm();
    wait();
}

// ---- TCP ----

class TcpConnection final : public ClientLink, public std::enable_shared_from_this<TcpConnection> {
public:
    TcpConnection(TcpEntrance& entrance, tcp::socket socket)
        : entrance_(entrance), socket_(std::move(socket)), framer_(entrance.engine().settings().maxClientMessage) {
        asio::error_code ec;
        tuple_.client = toTransport(socket_.remote_endpoint(ec));
        tuple_.server = toTransport(socket_.local_endpoint(ec));
        socket_.set_option(tcp::no_delay(true), ec);
    }

    void start() { read(); }

    Status send(std::span<const std::uint8_t> bytes) override {
        if (closed_) return fail("connection closed");
        if (queued_ + bytes.size() > TcpEntrance::kMaxQueuedBytes) return fail("send queue full");
        queue_.emplace_back(bytes.begin(), bytes.end());
        queued_ += bytes.size();
        if (!writing_) write();
        return {};
    }

    std::shared_ptr<ClientLink> retain() override { return shared_from_this(); }

    // Ends the connection and its allocation; the client is not told.
    void end() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ec;
        socket_.close(ec);
        queue_.clear();
        entrance_.engine().onClientGone(tuple_);
        entrance_.rearm();
        entrance_.forget(shared_from_this());
    }

    // The entrance is closing: only the socket goes; the engine is cleared as a whole.
    void abandon() {
        closed_ = true;
        asio::error_code ec;
        socket_.close(ec);
        queue_.clear();
    }

private:
    void read() {
        socket_.async_read_some(asio::buffer(buf_.data() + have_, buf_.size() - have_),
                                [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                    if (self->closed_) return;
                                    if (ec) return self->end();
                                    self->have_ += n;
                                    self->frames();
                                });
    }

    void frames() {
        const Now now = clockNow();
        std::size_t at = 0;
        for (;;) {
            const auto step = framer_.next(std::span<const std::uint8_t>(buf_.data() + at, have_ - at));
            if (step.kind == Framer::Kind::NeedMore) break;
            if (step.kind == Framer::Kind::NotTurn) return end();
            if (step.kind == Framer::Kind::Frame) entrance_.engine().onClient(*this, tuple_, step.frame, now);
            at += step.consumed;
            if (closed_) return;
        }
        if (at > 0) {
            std::memmove(buf_.data(), buf_.data() + at, have_ - at);
            have_ -= at;
        }
        entrance_.rearm();
        read();
    }

    void write() {
        writing_ = true;
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              self->writing_ = false;
                              if (self->closed_) return;
                              if (ec) return self->end();
                              self->queued_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              if (!self->queue_.empty()) self->write();
                          });
    }

    TcpEntrance& entrance_;
    tcp::socket socket_;
    FiveTuple tuple_;
    Framer framer_;
    // Frames handled here are below the message limit, so one buffer of
    // twice that holds a frame in progress and the next header.
    std::array<std::uint8_t, 4096> buf_{};
    std::size_t have_ = 0;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

TcpEntrance::TcpEntrance(asio::io_context& io, tcp::acceptor acceptor, const EngineSettings& settings,
                         PortChooserFn chooser)
    : Entrance(io, settings, std::move(chooser)),
      acceptor_(std::move(acceptor)),
      backoff_(io),
      alive_(std::make_shared<bool>(true)) {}

TcpEntrance::~TcpEntrance() { (void)close(); }

void TcpEntrance::start() { accept(); }

void TcpEntrance::accept() {
    acceptor_.async_accept([this, alive = alive_](const asio::error_code& ec, tcp::socket socket) {
        if (!*alive) return;
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
                // The listener is closed: this entrance's allocations end.
                stopEngine();
                return;
            }
            // Out of descriptors, or a connection aborted before it was taken:
            // the listener is fine, so wait a moment and accept again.
            backoff_.expires_after(std::chrono::milliseconds(50));
            backoff_.async_wait([this, alive](const asio::error_code& e) {
                if (*alive && !e) accept();
            });
            return;
        }
        auto c = std::make_shared<TcpConnection>(*this, std::move(socket));
        connections_.insert(c);
        c->start();
        accept();
    });
}

void TcpEntrance::forget(const std::shared_ptr<TcpConnection>& c) { connections_.erase(c); }

Status TcpEntrance::close() {
    if (!*alive_) return {};
    *alive_ = false;
    asio::error_code ec;
    if (acceptor_.is_open()) acceptor_.close(ec);
    backoff_.cancel();
    for (const auto& c : connections_) c->abandon();
    connections_.clear();
    stopEngine();
    if (ec) return std::unexpected(socketError(ec));
    return {};
}

}  // namespace zjo::turn::net
