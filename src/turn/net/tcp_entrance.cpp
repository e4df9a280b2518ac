#include "turn/net/tcp_entrance.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "turn/net/convert.hpp"
#include "turn/net/socket_count.hpp"
#include "turn/net/sys/descriptors.hpp"
#include "turn/net/tcp_connection.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::tcp;

// An accepted socket on its way to its loop, counted among the open sockets
// from the accept on, also when the loop stops before it arrives.
struct Accepted {
    explicit Accepted(tcp::socket s) : socket(std::move(s)) { noteSocketOpened(); }
    ~Accepted() {
        if (counted) noteSocketClosed();
    }
    Accepted(const Accepted&) = delete;
    Accepted& operator=(const Accepted&) = delete;
    tcp::socket socket;
    bool counted = true;
};

}  // namespace


TcpEntrance::TcpEntrance(Loop& loop, const EngineSettings& settings, PortChooserFn chooser,
                         std::shared_ptr<TcpShared> shared)
    : Entrance(loop, settings, std::move(chooser)), shared_(std::move(shared)), sweeper_(loop.io()) {}

TcpEntrance::~TcpEntrance() { close(); }

void TcpEntrance::adopt(tcp::socket socket) {
    if (closed_) {
        asio::error_code ec;
        socket.close(ec);
        noteSocketClosed();
        return;
    }
    const auto tuple = TcpConnection::prepare(socket);
    if (!tuple) {
        asio::error_code ec;
        socket.close(ec);
        noteSocketClosed();
        return;
    }
    auto c = std::make_shared<TcpConnection>(*this, std::move(socket), *tuple);
    connections_.insert(c);
    loop().stats().tcpOpened.add();
    c->start();
    if (!sweeping_) sweep();
}

std::vector<TcpEntrance::Buffers> TcpEntrance::socketBuffers() const {
    std::vector<Buffers> out;
    for (const auto& c : connections_) out.push_back(c->buffers());
    return out;
}

void TcpEntrance::forget(const std::shared_ptr<TcpConnection>& c) {
    if (connections_.erase(c) > 0) loop().stats().tcpClosed.add();
}

void TcpEntrance::sweep() {
    sweeping_ = true;
    const std::int64_t now = clockNow().monoMs;
    std::vector<std::shared_ptr<TcpConnection>> due;
    for (const auto& c : connections_)
        if (c->overdue(now)) due.push_back(c);
    for (const auto& c : due) c->abort();
    if (connections_.empty() || closed_) {
        sweeping_ = false;
        return;
    }
    sweeper_.expires_after(std::chrono::milliseconds(sweepPeriodMs(shared_->settings)));
    sweeper_.async_wait([this](const asio::error_code& ec) {
        // Cancelled: the entrance is closing and may be gone by now.
        if (ec == asio::error::operation_aborted) return;
        if (ec || closed_) {
            sweeping_ = false;
            return;
        }
        sweep();
    });
}

void TcpEntrance::close() {
    if (closed_) return;
    closed_ = true;
    sweeping_ = false;
    sweeper_.cancel();
    for (const auto& c : connections_) c->abandon();
    loop().stats().tcpClosed.add(connections_.size());
    connections_.clear();
    stopEngine();
}

struct TcpListener::State : std::enable_shared_from_this<State> {
    State(tcp::acceptor a, std::vector<TcpEntrance*> e)
        : acceptor(std::move(a)), backoff(acceptor.get_executor()), entrances(std::move(e)) {}

    bool roomForAnother() const {
        if (!limit) return true;
        return baseline + socketsOpen() + reserveFor(*limit) < *limit;
    }

    void retryLater(std::chrono::milliseconds after) {
        backoff.expires_after(after);
        backoff.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->accept();
        });
    }

    void accept() {
        if (!acceptor.is_open()) return;
        // Connections wait in the backlog until descriptors come free again.
        if (!roomForAnother()) return retryLater(std::chrono::milliseconds(100));
        TcpEntrance* target = entrances[next];
        next = (next + 1) % entrances.size();
        acceptor.async_accept(target->loop().io(), [self = shared_from_this(), target](const asio::error_code& ec,
                                                                                     tcp::socket socket) {
            // Only a closed listener stops accepting. Out of descriptors, or a
            // connection aborted before it was taken: wait a moment, go on.
            if (!self->acceptor.is_open()) return;
            if (ec) return self->retryLater(std::chrono::milliseconds(50));
            self->handOver(std::move(socket), target);
            // The rest of the backlog now, a bounded number: a connection
            // that waits there holds the system's default buffers, which a
            // stranger's data fills.
            for (std::size_t i = 0; i < kAcceptsPerHandler && self->roomForAnother(); ++i) {
                TcpEntrance* to = self->entrances[self->next];
                asio::error_code e;
                tcp::socket more = self->acceptor.accept(to->loop().io(), e);
                if (e) break;
                self->next = (self->next + 1) % self->entrances.size();
                self->handOver(std::move(more), to);
            }
            self->accept();
        });
    }

    // Small buffers from here on, not from when its loop gets to it.
    static void handOver(tcp::socket socket, TcpEntrance* target) {
        TcpConnection::setBuffers(socket, target->shared().settings.unallocatedBuffer);
        target->loop().post([target, s = std::make_shared<Accepted>(std::move(socket))] {
            s->counted = false;
            target->adopt(std::move(s->socket));
        });
    }

    static constexpr std::size_t kAcceptsPerHandler = 64;

    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    std::vector<TcpEntrance*> entrances;
    std::size_t next = 0;
    std::optional<std::size_t> limit;
    std::size_t baseline = 0;
};

// The listening socket keeps the system's buffer sizes: a size set on it
// would also cap, for the life of each connection, the receive window its
// handshake offers, and would hold that much of a stranger's data in every
// connection not yet taken from the backlog.
TcpListener::TcpListener(tcp::acceptor acceptor, std::vector<TcpEntrance*> entrances)
    : state_(std::make_shared<State>(std::move(acceptor), std::move(entrances))) {}

TcpListener::~TcpListener() { (void)close(); }

std::int64_t sweepPeriodMs(const TcpSettings& s) {
    return std::clamp<std::int64_t>(std::min(s.idleMs, s.stallMs) / 4, 20, 1000);
}

std::size_t TcpListener::reserveFor(std::size_t limit) { return std::max<std::size_t>(16, limit / 8); }

void TcpListener::start() {
    State& s = *state_;
    s.limit = sys::descriptorLimit();
    const auto open = sys::openDescriptors();
    if (!open) s.limit.reset();
    // What the relay held before its first client: listeners, loops, standard streams.
    s.baseline = open ? *open - std::min(*open, socketsOpen()) : 0;
    // Accepts beyond the first of a handler find the backlog empty rather than wait.
    asio::error_code ec;
    s.acceptor.non_blocking(true, ec);
    s.accept();
}

Status TcpListener::close() {
    State& s = *state_;
    s.backoff.cancel();
    if (!s.acceptor.is_open()) return {};
    asio::error_code ec;
    s.acceptor.close(ec);
    if (ec) return std::unexpected(systemError(ec));
    return {};
}

}  // namespace zjo::turn::net
