#include "turn/net/tcp_listener.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <asio/steady_timer.hpp>

#include "turn/net/internal/socket_count.hpp"
#include "turn/net/internal/tcp_connection.hpp"
#include "turn/net/sys/descriptors.hpp"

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
