/*
 * Serves HTTP on one TCP address from a single thread running its own io_context. Start binds the
 * acceptor on the caller's thread, then posts accept() and sample() to the loop, which from then
 * on is where connections and history are touched, so neither needs a lock. A Connection reads
 * until RequestReader reports a request or an error, writes one answer and ends; its deadline may
 * end it sooner. Close posts shutdown() to the loop, which cancels what is pending so that the
 * thread can be joined.
 */
#include "metrics/listener.hpp"

#include <array>
#include <chrono>
#include <thread>
#include <unordered_set>

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "metrics/http_request.hpp"
#include "metrics/router.hpp"
#include "metrics/status_page.hpp"

namespace zjo::metrics {
namespace {

using asio::ip::tcp;

double unixNow() {
    using namespace std::chrono;
    // Wall-clock time, used for the timestamps shown; deadlines and waiting times run on the
    // steady clock, which clock changes do not move.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Result<tcp::endpoint> endpointOf(std::string_view text) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9090"
    // splits into "[::1]" and "9090".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return fail("no port in it");
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long p = 0;
    for (const char c : port) {
        // Checking p before it grows keeps it from overflowing however long the text is: "999999"
        // is refused at its sixth digit. A number that goes over with its last digit, such as
        // "70000", is caught after the loop.
        if (c < '0' || c > '9' || p > 65535) return fail("bad port");
        p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p > 65535) return fail("bad port");
    asio::error_code ec;
    const auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("not an IP address");
    return tcp::endpoint(ip, static_cast<unsigned short>(p));
}

Result<tcp::endpoint> metricsEndpoint(std::string_view address) {
    ZJO_TRY_ASSIGN_WRAP(auto at, endpointOf(address), "metrics address " + std::string(address));
    return at;
}

}  // namespace

// Parses exactly as Start does but opens no socket, so a port already in use shows only in Start.
Status CheckAddress(std::string_view address) {
    ZJO_TRY(metricsEndpoint(address));
    return {};
}

struct Listener::Impl {
    class Connection;

    Impl(Sources s, Limits l)
        : sources(std::move(s)), limits(l), work(asio::make_work_guard(io)), acceptor(io), backoff(io), sampler(io) {}

    Sources sources;
    Listener::Health health;
    Limits limits;
    unsigned short port = 0;
    History history{kHistoryPoints, kHistoryInterval};
    // One thread runs the loop, hence the hint of 1. io stands before the work guard, acceptor and
    // timers because they are built on it and must be destroyed first.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    tcp::acceptor acceptor;
    asio::steady_timer backoff, sampler;
    // Holds each open connection until its end() erases it; pending handlers hold further
    // references of their own.
    std::unordered_set<std::shared_ptr<Connection>> connections;
    std::thread thread;
    // Set on the loop's thread by shutdown(); handlers that were already queued check it so as not
    // to start new work.
    bool closed = false;

    void accept();
    void sample();
    void shutdown();
};

// One connection, from its first byte to its one answer. Every handler captures a shared_ptr to
// it, so it outlives its removal from the owner's set until the last handler has run.
class Listener::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& owner, tcp::socket s)
        : owner_(owner), socket_(std::move(s)), deadline_(owner.io), since_(std::chrono::steady_clock::now()) {}

    // Still waiting for its whole request, since when.
    bool waiting() const { return !answering_ && !ended_; }
    std::chrono::steady_clock::time_point since() const { return since_; }

    void start() {
        // Set once and not renewed by arriving bytes, so it bounds reading the request and writing
        // the answer together.
        deadline_.expires_after(owner_.limits.deadline);
        deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->end();
        });
        read();
    }

    void end() {
        // Several paths can end the same connection: the deadline, a finished write, making room
        // for another, or shutdown. Only the first has an effect.
        if (ended_) return;
        ended_ = true;
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        // Erased at once, not when the handlers finish, so accept() sees the freed place
        // immediately.
        owner_.connections.erase(shared_from_this());
    }

private:
    void read() {
        socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const asio::error_code& ec,
                                                                                 std::size_t n) {
            if (self->ended_) return;
            // A connection closed before it sent anything gets no answer.
            if (ec && self->reader_.seen() == 0) return self->end();
            // On a read error, end of stream included, the reader decides: a request cut short
            // becomes Bad and is still answered with its status.
            const auto state = ec ? self->reader_.finish()
                                  : self->reader_.feed(std::span<const std::uint8_t>(self->buf_.data(), n));
            switch (state) {
                case RequestReader::State::NeedMore: return self->read();
                case RequestReader::State::Done: {
                    const Impl& o = self->owner_;
                    const Context context(o.sources, o.history, unixNow(), &o.health);
                    return self->answer(respond(self->reader_.request(), context));
                }
                case RequestReader::State::Bad: return self->answer(errorResponse(self->reader_.status()));
            }
        });
    }

    void answer(std::string bytes) {
        // From here waiting() is false, so accept() no longer picks this connection to make room.
        answering_ = true;
        // The write refers to these bytes without copying them, so they have to live in the
        // connection until it completes.
        out_ = std::move(bytes);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const asio::error_code&,
                                                                                    std::size_t) { self->end(); });
    }

    Impl& owner_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    RequestReader reader_;
    std::array<std::uint8_t, 2048> buf_{};
    std::string out_;
    std::chrono::steady_clock::time_point since_;
    bool answering_ = false;
    bool ended_ = false;
};

void Listener::Impl::accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (closed) return;
        if (ec) {
            // Accepting again at once would spin for as long as the error lasts.
            if (!acceptor.is_open()) return;
            // Out of descriptors, or a connection aborted before it was taken.
            backoff.expires_after(std::chrono::milliseconds(50));
            backoff.async_wait([this](const asio::error_code& e) {
                if (!e && !closed) accept();
            });
            return;
        }
        // At the limit, the connection that has waited longest for its
        // request makes room: idle connections cannot keep a scraper out.
        if (connections.size() >= limits.connections) {
            std::shared_ptr<Connection> oldest;
            for (const auto& c : connections)
                if (c->waiting() && (!oldest || c->since() < oldest->since())) oldest = c;
            if (oldest) oldest->end();
        }
        // Still full when every connection is already being answered: none is cut off, and the
        // newcomer is closed without an answer.
        if (connections.size() >= limits.connections) {
            asio::error_code ignored;
            socket.close(ignored);
        } else {
            auto c = std::make_shared<Connection>(*this, std::move(socket));
            connections.insert(c);
            c->start();
        }
        // Each accept takes one socket, so the next has to be started here.
        accept();
    });
}

void Listener::Impl::sample() {
    // Runs on the loop's thread, so connections wait while the figures are gathered.
    const auto figures = sources.collect();
    history.record(unixNow(), valueOf(figures, kBytes, kToPeer), valueOf(figures, kBytes, kToClient));
    // Counts from now, after the gathering, so the points lie slightly further apart than the
    // interval.
    sampler.expires_after(std::chrono::seconds(kHistoryInterval));
    sampler.async_wait([this](const asio::error_code& ec) {
        if (!ec && !closed) sample();
    });
}

void Listener::Impl::shutdown() {
    closed = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    sampler.cancel();
    // end() erases from connections, which would invalidate the iterator of a loop over the set
    // itself.
    auto all = connections;
    for (const auto& c : all) c->end();
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Start(std::string_view address, Collect collect,
                                                  const Prepare& prepare, Limits limits, Health health) {
    return Start(address, Sources{std::move(collect), {}, {}}, prepare, limits, std::move(health));
}

Result<std::unique_ptr<Listener>> Listener::Start(std::string_view address, Sources sources,
                                                  const Prepare& prepare, Limits limits, Health health) {
    ZJO_TRY_ASSIGN(const auto at, metricsEndpoint(address));
    auto impl = std::make_unique<Impl>(std::move(sources), limits);
    impl->health = std::move(health);
    asio::error_code ec;
    impl->acceptor.open(at.protocol(), ec);
    // Called between open and bind, the place for socket options that must be set before binding.
    if (!ec && prepare) prepare(impl->acceptor);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(static_cast<int>(limits.connections), ec);
    // Asks the socket instead of using the given port: with port 0 the system picks one, and this
    // is how it becomes known.
    if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return std::unexpected(wrap("listen metrics " + std::string(address), systemError(ec)));
    // The reference stays valid after impl is moved into the Listener, because only the pointer
    // moves and the Impl stays where it is.
    Impl& i = *impl;
    asio::post(i.io, [&i] {
        i.accept();
        i.sample();
    });
    // Started last, so a failed Start returns with no thread to join, and port and health are set
    // before the loop can read them.
    i.thread = std::thread([&i] { i.io.run(); });
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

unsigned short Listener::port() const { return impl_->port; }

void Listener::Close() {
    // A second call finds the thread already joined and returns, so the destructor may follow an
    // explicit Close. It must not be called from the loop's own thread, which cannot join itself.
    if (!impl_ || !impl_->thread.joinable()) return;
    Impl& i = *impl_;
    asio::post(i.io, [&i] {
        i.shutdown();
        // Without the guard, run() returns once the cancelled handlers have been delivered.
        i.work.reset();
    });
    i.thread.join();
}

}  // namespace zjo::metrics
