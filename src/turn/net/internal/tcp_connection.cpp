#include "turn/net/internal/tcp_connection.hpp"

#include <cstring>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "turn/net/clock.hpp"
#include "turn/net/convert.hpp"
#include "turn/net/internal/not_applied.hpp"
#include "turn/net/internal/socket_count.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::tcp;

// Entries a connection keeps in its lists of a batch's writes.
constexpr std::size_t kKeptPieces = 16;

std::int64_t monoMs() { return clockNow().monoMs; }

}  // namespace

bool overdueAt(const TcpSettings& s, std::int64_t withoutAllocationSinceMs, bool waitingOnClient,
               std::int64_t lastProgressMs, std::int64_t nowMs) {
    if (nowMs - withoutAllocationSinceMs >= s.idleMs) return true;
    return waitingOnClient && nowMs - lastProgressMs >= s.stallMs;
}

TcpConnection::TcpConnection(TcpEntrance& entrance, tcp::socket socket, const FiveTuple& tuple)
    : entrance_(entrance),
      shared_(entrance.sharedState()),
      queue_(shared_),
      socket_(std::move(socket)),
      tuple_(tuple),
      framer_(entrance.engine().settings().maxClientMessage) {
    withoutAllocationSince_ = lastProgress_ = monoMs();
}

Result<FiveTuple> TcpConnection::prepare(tcp::socket& socket) {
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

void TcpConnection::setBuffers(tcp::socket& socket, std::size_t size) {
    asio::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(size)), ec);
    if (ec) notApplied("TCP receive buffer size", ec);
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(size)), ec);
    if (ec) notApplied("TCP send buffer size", ec);
}

TcpEntrance::Buffers TcpConnection::buffers() const {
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

Status TcpConnection::refuseOrQueue(std::span<const std::uint8_t> bytes) {
    if (!open()) return fail("connection closed");
    if (!enqueue(bytes, false)) return fail("send queue full");
    return {};
}

Status TcpConnection::send(std::span<const std::uint8_t> bytes) {
    if (!open() || queue_.backlogged()) return refuseOrQueue(bytes);
    const std::size_t at = entrance_.loop().keep(bytes);
    pieces_.push_back(Piece{nullptr, bytes.size(), at, Traffic::ChannelDataToClient, true, {}});
    deferFlush();
    return {};
}

Status TcpConnection::forward(std::span<const std::uint8_t> frame, Traffic traffic, const TransportAddress& peer) {
    if (!open() || queue_.backlogged()) return refuseOrQueue(frame);
    pieces_.push_back(Piece{frame.data(), frame.size(), 0, traffic, false, peer});
    deferFlush();
    return {};
}

void TcpConnection::flushWrites() {
    deferred_ = false;
    if (!open()) return pieces_.clear();
    writePieces();
    if (continuing_ && open()) continueReading();
}

void TcpConnection::writePieces() {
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
        if (!queue_.writing() && !queue_.empty()) write();
    }
    pieces_.clear();
    // A batch of many small answers leaves no lasting lists behind.
    if (pieces_.capacity() > kKeptPieces) {
        std::vector<Piece>().swap(pieces_);
        std::vector<asio::const_buffer>().swap(gather_);
    }
}

void TcpConnection::end() {
    if (!open()) return;
    abandon();
    entrance_.engine().onClientGone(tuple_, clockNow());
    entrance_.rearm();
    entrance_.forget(shared_from_this());
}

void TcpConnection::abort() {
    if (!open()) return;
    asio::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    end();
}

void TcpConnection::abandon() {
    if (!open()) return;
    asio::error_code ec;
    socket_.close(ec);
    noteSocketClosed();
    queue_.drop();
    pieces_.clear();
}

bool TcpConnection::overdue(std::int64_t now) {
    if (!open()) return false;
    if (entrance_.engine().find(tuple_) != nullptr) withoutAllocationSince_ = now;
    return overdueAt(shared_->settings, withoutAllocationSince_, !queue_.empty() || starved_, lastProgress_, now);
}

std::span<const std::uint8_t> TcpConnection::bytesOf(const Piece& p, const Loop& loop) {
    if (p.data == nullptr) return loop.kept(p.keptAt, p.size);
    return std::span<const std::uint8_t>(p.data, p.size);
}

void TcpConnection::deferFlush() {
    if (deferred_) return;
    deferred_ = true;
    entrance_.loop().defer(shared_from_this());
}

bool TcpConnection::enqueue(std::span<const std::uint8_t> bytes, bool must) {
    const bool first = queue_.empty();
    if (!queue_.push(bytes, must)) return starve();
    if (first) lastProgress_ = monoMs();
    return true;
}

bool TcpConnection::starve() {
    counterAt(entrance_.engine().stats().dropped, Drop::SendQueueFull).add();
    if (!starved_ && queue_.empty()) lastProgress_ = monoMs();
    starved_ = true;
    return false;
}

void TcpConnection::waitWritable() {
    if (waitingWritable_) return;
    waitingWritable_ = true;
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
        self->waitingWritable_ = false;
        if (ec || !self->open()) return;
        self->starved_ = false;
        if (self->readPaused_) self->read();
    });
}

void TcpConnection::read() {
    if (!open() || continuing_ || waitingPass_) return;
    // Backpressure: a client that leaves its data untaken is not read.
    if (queue_.size() >= shared_->settings.connectionQueue / 2 || starved_) {
        readPaused_ = true;
        if (queue_.empty()) waitWritable();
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

bool TcpConnection::spent() const {
    return framesThisPass_ >= TcpEntrance::kFramesPerPass || bytesThisPass_ >= TcpEntrance::kBytesPerPass;
}

void TcpConnection::frames() {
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
    // loop's flush has sent them, with everything else of this batch.
    consumed_ = at;
    continuing_ = true;
    deferFlush();
}

void TcpConnection::continueReading() {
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

void TcpConnection::nextPass() {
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

void TcpConnection::write() {
    const auto bytes = queue_.startWrite();
    socket_.async_write_some(
        asio::buffer(bytes.data(), bytes.size()),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->written(ec, n); });
}

void TcpConnection::written(const asio::error_code& ec, std::size_t n) {
    const bool failed = ec && ec != asio::error::would_block && ec != asio::error::try_again;
    queue_.endWrite(open() && !failed ? n : 0);
    if (!open()) return queue_.drop();
    if (failed) return end();
    if (n > 0) {
        lastProgress_ = monoMs();
        starved_ = false;
    }
    if (!queue_.empty()) write();
    if (readPaused_ && queue_.size() <= shared_->settings.connectionQueue / 4) read();
}

}  // namespace zjo::turn::net
