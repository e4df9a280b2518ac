#include "turn/net/tcp_entrance.hpp"

#include <algorithm>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "turn/codec/framer.hpp"
#include "turn/net/clock.hpp"
#include "turn/net/convert.hpp"
#include "turn/net/internal/not_applied.hpp"
#include "turn/net/internal/socket_count.hpp"
#include "turn/net/sys/descriptors.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::tcp;

// Room a connection keeps in its write buffer once a burst is out.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// Entries a connection keeps in its lists of a turn's writes.
constexpr std::size_t kKeptPieces = 16;

std::int64_t monoMs() { return clockNow().monoMs; }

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

bool TcpShared::tryCharge(std::size_t n) {
    if (queued_.fetch_add(n, std::memory_order_relaxed) + n <= settings.totalQueue) return true;
    queued_.fetch_sub(n, std::memory_order_relaxed);
    return false;
}

// One client's connection. What the engine gives it during a turn is written
// at the loop's flush in one gathered write, straight from where it lies (the
// loop's receive slots for relayed data, the loop's kept copies for answers).
// Only what the kernel does not take then is copied into the connection's own
// queue, which is written as the socket drains; while that queue is more than
// half full, or bytes for the client found no room, the connection is not
// read, so its client's requests wait in the kernel instead of producing
// answers that nobody takes.
class TcpConnection final : public ClientLink,
                            public DeferredWriter,
                            public std::enable_shared_from_this<TcpConnection> {
public:
    // The socket is ready for serving: its addresses known and it does not block.
    TcpConnection(TcpEntrance& entrance, tcp::socket socket, const FiveTuple& tuple)
        : entrance_(entrance),
          shared_(entrance.sharedState()),
          socket_(std::move(socket)),
          tuple_(tuple),
          framer_(entrance.engine().settings().maxClientMessage) {
        withoutAllocationSince_ = lastProgress_ = monoMs();
    }

    // Makes an accepted socket ready; a socket whose client is already gone
    // (no remote address) or that would block the loop is refused. The
    // listener gave it the small buffers of a connection without an allocation.
    static Result<FiveTuple> prepare(tcp::socket& socket) {
        asio::error_code ec;
        FiveTuple tuple;
        tuple.client = toTransport(socket.remote_endpoint(ec));
        if (ec) return std::unexpected(systemError(ec));
        tuple.server = toTransport(socket.local_endpoint(ec));
        if (ec) return std::unexpected(systemError(ec));
        // Writes at the flush must not wait for the socket.
        socket.non_blocking(true, ec);
        if (ec) {
            notApplied("TCP non-blocking mode", ec);
            return std::unexpected(systemError(ec));
        }
        socket.set_option(tcp::no_delay(true), ec);
        if (ec) notApplied("TCP no-delay", ec);
        return tuple;
    }

    // Failures are logged; the connection goes on with the buffers it has.
    static void setBuffers(tcp::socket& socket, std::size_t size) {
        asio::error_code ec;
        socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(size)), ec);
        if (ec) notApplied("TCP receive buffer size", ec);
        socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(size)), ec);
        if (ec) notApplied("TCP send buffer size", ec);
    }

    TcpEntrance::Buffers buffers() const {
        TcpEntrance::Buffers b;
        asio::socket_base::receive_buffer_size receive;
        asio::socket_base::send_buffer_size send;
        asio::error_code ec;
        socket_.get_option(receive, ec);
        if (!ec) b.receive = static_cast<std::size_t>(receive.value());
        socket_.get_option(send, ec);
        if (!ec) b.send = static_cast<std::size_t>(send.value());
        return b;
    }

    ~TcpConnection() override { shared_->release(charged_); }

    void start() { read(); }

    // An answer: its bytes are gone after the call, so they are copied.
    Status send(std::span<const std::uint8_t> bytes) override {
        if (!open()) return fail("connection closed");
        if (backlogged()) {
            if (!enqueue(bytes, false)) return fail("send queue full");
            return {};
        }
        const std::size_t at = entrance_.loop().keep(bytes);
        pieces_.push_back(Piece{nullptr, bytes.size(), at, Traffic::ChannelDataToClient, true, {}});
        deferFlush();
        return {};
    }

    // Relayed data: its bytes stay where they are until the loop's flush.
    Status forward(std::span<const std::uint8_t> frame, Traffic traffic, const TransportAddress& peer) override {
        if (!open()) return fail("connection closed");
        if (backlogged()) {
            if (!enqueue(frame, false)) return fail("send queue full");
            return {};
        }
        pieces_.push_back(Piece{frame.data(), frame.size(), 0, traffic, false, peer});
        deferFlush();
        return {};
    }

    std::shared_ptr<ClientLink> retain() override { return shared_from_this(); }

    void flushWrites() override {
        deferred_ = false;
        if (!open()) return pieces_.clear();
        writePieces();
        if (continuing_ && open()) continueReading();
    }

    void writePieces() {
        if (pieces_.empty()) return;
        Loop& loop = entrance_.loop();
        gather_.clear();
        std::size_t total = 0;
        for (const auto& p : pieces_) {
            const auto bytes = bytesOf(p, loop);
            gather_.push_back(asio::buffer(bytes.data(), bytes.size()));
            total += p.size;
        }
        asio::error_code ec;
        const std::size_t written = asio::write(socket_, gather_, ec);
        if (written > 0) {
            lastProgress_ = monoMs();
            starved_ = false;
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            pieces_.clear();
            // Not from inside the loop's flush: ending frees allocations.
            asio::post(loop.io(), [self = shared_from_this()] { self->end(); });
            return;
        }
        if (written < total) {
            // The frame cut by the kernel goes on whole, or the stream would
            // break; of the rest, what finds no room is dropped.
            std::size_t skip = written;
            for (const auto& p : pieces_) {
                auto bytes = bytesOf(p, loop);
                if (skip >= bytes.size()) {
                    skip -= bytes.size();
                    continue;
                }
                const bool cut = skip > 0;
                bytes = bytes.subspan(skip);
                skip = 0;
                if (!enqueue(bytes, cut) && !p.answer)
                    reportSendFailure(entrance_.engine().diagnostics(), p.traffic, p.peer, Error("send queue full"));
            }
            if (!writing_ && queued() > 0) write();
        }
        pieces_.clear();
        // A turn of many small answers leaves no lasting lists behind.
        if (pieces_.capacity() > kKeptPieces) {
            std::vector<Piece>().swap(pieces_);
            std::vector<asio::const_buffer>().swap(gather_);
        }
    }

    // Ends the connection and its allocation; the client is not told.
    void end() {
        if (!open()) return;
        abandon();
        entrance_.engine().onClientGone(tuple_, clockNow());
        entrance_.rearm();
        entrance_.forget(shared_from_this());
    }

    // As end, with a reset that drops what the kernel still holds for the client.
    void abort() {
        if (!open()) return;
        asio::error_code ec;
        socket_.set_option(asio::socket_base::linger(true, 0), ec);
        end();
    }

    // Closes the socket only; the entrance clears its engine as a whole.
    // Buffers of a write still in progress stay until it completes: the
    // system may still read them.
    void abandon() {
        if (!open()) return;
        asio::error_code ec;
        socket_.close(ec);
        noteSocketClosed();
        pending_.clear();
        pieces_.clear();
        if (!writing_) inFlight_.clear();
    }

    // Whether the connection has outstayed its welcome by now: so long
    // without an allocation, or so long with data queued that it takes none of.
    bool overdue(std::int64_t now) {
        if (!open()) return false;
        if (entrance_.engine().find(tuple_) != nullptr) withoutAllocationSince_ = now;
        return overdueAt(shared_->settings, withoutAllocationSince_, queued() > 0 || starved_, lastProgress_, now);
    }

private:
    struct Piece {
        const std::uint8_t* data;  // null: a copy kept by the loop
        std::size_t size;
        std::size_t keptAt;
        Traffic traffic;
        bool answer;
        TransportAddress peer;
    };

    static std::span<const std::uint8_t> bytesOf(const Piece& p, const Loop& loop) {
        if (p.data == nullptr) return loop.kept(p.keptAt, p.size);
        return std::span<const std::uint8_t>(p.data, p.size);
    }

    // Closing the socket is what stops the connection: handlers still in
    // flight then find it closed (or end with operation_aborted).
    bool open() const { return socket_.is_open(); }

    std::size_t queued() const { return pending_.size() + inFlight_.size() - inFlightAt_; }
    // Bytes already queued go first: new ones follow them into the queue.
    bool backlogged() const { return writing_ || !pending_.empty(); }

    void deferFlush() {
        if (deferred_) return;
        deferred_ = true;
        entrance_.loop().defer(shared_from_this());
    }

    // Appends to the queue within the connection's and the total caps;
    // `must` takes the bytes regardless (the rest of a frame begun).
    bool enqueue(std::span<const std::uint8_t> bytes, bool must) {
        const std::size_t limit = shared_->settings.connectionQueue;
        if (!must && queued() + bytes.size() > limit) return starve();
        const std::size_t need = pending_.size() + bytes.size();
        if (need > pending_.capacity()) {
            const std::size_t before = pending_.capacity();
            const std::size_t want = std::max({need, std::min(2 * before, limit), std::size_t{4096}});
            if (!must && !shared_->tryCharge(want - before)) return starve();
            if (must) shared_->charge(want - before);
            pending_.reserve(want);
            // The allocator may round up; the charge follows what it gave.
            if (pending_.capacity() > want) shared_->charge(pending_.capacity() - want);
            charged_ += pending_.capacity() - before;
        }
        if (queued() == 0) lastProgress_ = monoMs();
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        return true;
    }

    // Asio tries each read at once and waits only when it finds nothing.
    // Bytes for the client found no room: it is not read until some do.
    bool starve() {
        counterAt(entrance_.engine().stats().dropped, Drop::SendQueueFull).add();
        if (!starved_ && queued() == 0) lastProgress_ = monoMs();
        starved_ = true;
        return false;
    }

    // With nothing queued no write reports progress: the socket's room does.
    void waitWritable() {
        if (waitingWritable_) return;
        waitingWritable_ = true;
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
            self->waitingWritable_ = false;
            if (ec || !self->open()) return;
            self->starved_ = false;
            if (self->readPaused_) self->read();
        });
    }

    void read() {
        if (!open() || continuing_ || waitingPass_) return;
        // Backpressure: a client that leaves its data untaken is not read.
        if (queued() >= shared_->settings.connectionQueue / 2 || starved_) {
            readPaused_ = true;
            if (queued() == 0) waitWritable();
            return;
        }
        readPaused_ = false;
        socket_.async_read_some(asio::buffer(buf_.data() + have_, buf_.size() - have_),
                                [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                    if (ec == asio::error::operation_aborted || !self->open()) return;
                                    if (ec) return self->end();
                                    self->have_ += n;
                                    self->frames();
                                });
    }

    bool spent() const {
        return framesThisPass_ >= TcpEntrance::kFramesPerPass || bytesThisPass_ >= TcpEntrance::kBytesPerPass;
    }

    void frames() {
        const Now now = clockNow();
        // A new pass brings a new share.
        if (const auto pass = entrance_.loop().pass(); pass != pass_) {
            pass_ = pass;
            framesThisPass_ = bytesThisPass_ = 0;
        }
        std::size_t at = 0;
        while (!spent()) {
            const auto step = framer_.next(std::span<const std::uint8_t>(buf_.data() + at, have_ - at));
            if (step.kind == Framer::Kind::NeedMore) break;
            if (step.kind == Framer::Kind::NotTurn) {
                entrance_.loop().flush();
                return end();
            }
            if (step.kind == Framer::Kind::Frame) entrance_.engine().onClient(*this, tuple_, step.frame, now);
            at += step.consumed;
            ++framesThisPass_;
            bytesThisPass_ += step.consumed;
            if (!open()) break;
        }
        if (!open()) return;
        // Its first allocation made, the connection gets the buffers that
        // relayed data needs.
        if (!allocated_ && entrance_.engine().find(tuple_) != nullptr) {
            allocated_ = true;
            setBuffers(socket_, shared_->settings.socketBuffer);
        }
        entrance_.rearm();
        // Relayed frames point into this buffer: it stays as it is until the
        // loop's flush has sent them, with everything else of this turn.
        consumed_ = at;
        continuing_ = true;
        deferFlush();
    }

    // After the flush: the buffer moves on and reading goes on, in the next
    // pass of the loop once this one's share is used up.
    void continueReading() {
        continuing_ = false;
        if (consumed_ > 0) {
            std::memmove(buf_.data(), buf_.data() + consumed_, have_ - consumed_);
            have_ -= consumed_;
            consumed_ = 0;
        }
        if (!spent()) return read();
        // No read meanwhile: the frames in the buffer go first.
        waitingPass_ = true;
        entrance_.loop().nextPass([self = shared_from_this()] { self->nextPass(); });
    }

    void nextPass() {
        waitingPass_ = false;
        // Closed: its entrance may be gone by now.
        if (!open()) return;
        framesThisPass_ = bytesThisPass_ = 0;
        pass_ = entrance_.loop().pass();
        // Frames left in the buffer first; with none whole there, frames()
        // goes on reading after the flush.
        if (have_ > 0) return frames();
        read();
    }

    // Writes the queue as the socket drains: the bytes of the write in
    // progress stay put while new ones collect in the other buffer.
    void write() {
        writing_ = true;
        if (inFlightAt_ == inFlight_.size()) {
            inFlight_.clear();
            inFlightAt_ = 0;
            std::swap(pending_, inFlight_);
        }
        socket_.async_write_some(
            asio::buffer(inFlight_.data() + inFlightAt_, inFlight_.size() - inFlightAt_),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->written(ec, n); });
    }

    void written(const asio::error_code& ec, std::size_t n) {
        writing_ = false;
        if (!open()) {
            inFlight_.clear();
            return;
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return end();
        if (n > 0) {
            lastProgress_ = monoMs();
            starved_ = false;
        }
        inFlightAt_ += n;
        if (inFlightAt_ == inFlight_.size()) {
            inFlight_.clear();
            inFlightAt_ = 0;
            if (inFlight_.capacity() > kKeptBuffer) {
                const std::size_t before = inFlight_.capacity();
                std::vector<std::uint8_t>().swap(inFlight_);
                shared_->release(before);
                charged_ -= before;
            }
        }
        if (queued() > 0) write();
        if (readPaused_ && queued() <= shared_->settings.connectionQueue / 4) read();
    }

    TcpEntrance& entrance_;
    // Shared, not borrowed: a connection held by a handler may outlive its entrance.
    std::shared_ptr<TcpShared> shared_;
    tcp::socket socket_;
    FiveTuple tuple_;
    Framer framer_;
    // Frames handled here are below the message limit, so one buffer of
    // twice that holds a frame in progress and the next header.
    std::array<std::uint8_t, 4096> buf_{};
    std::size_t have_ = 0;
    std::vector<Piece> pieces_;  // of this turn, written at the flush
    std::vector<asio::const_buffer> gather_;
    std::vector<std::uint8_t> pending_;   // for the next write
    std::vector<std::uint8_t> inFlight_;  // of the write in progress, from inFlightAt_
    std::size_t inFlightAt_ = 0;
    std::size_t charged_ = 0;  // the buffers' capacity, counted in the total
    std::int64_t withoutAllocationSince_ = 0;
    std::int64_t lastProgress_ = 0;
    std::size_t consumed_ = 0;  // of the buffer, by the frames of this turn
    bool continuing_ = false;   // reading goes on after the loop's flush
    bool deferred_ = false;
    bool writing_ = false;
    bool readPaused_ = false;
    bool starved_ = false;          // bytes for the client were dropped since it last took some
    bool waitingWritable_ = false;
    bool waitingPass_ = false;  // for the loop's next pass, its share of this one used up
    bool allocated_ = false;  // has had an allocation: its buffers are the large ones
    // Of this pass of the loop: frames handled and their bytes.
    std::size_t framesThisPass_ = 0;
    std::size_t bytesThisPass_ = 0;
    std::uint64_t pass_ = 0;  // the loop's pass they were counted in
};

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

bool overdueAt(const TcpSettings& s, std::int64_t withoutAllocationSinceMs, bool waitingOnClient,
               std::int64_t lastProgressMs, std::int64_t nowMs) {
    if (nowMs - withoutAllocationSinceMs >= s.idleMs) return true;
    return waitingOnClient && nowMs - lastProgressMs >= s.stallMs;
}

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
