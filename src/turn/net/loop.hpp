// One event loop and its thread: the io_context, the receive slots, the
// outbox, the watch over its UDP sockets and the batch that ends in a flush.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "turn/engine/engine.hpp"
#include "turn/net/internal/outbox.hpp"
#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/readiness.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net {

// What a loop counts beside its engines; written on its thread only.
struct alignas(64) LoopStats {
    Counter sendFailed;   // relayed datagrams the system refused to send
    Counter cpuMicros;    // processor time of the loop's thread, brought up to date each second
    Counter tcpOpened, tcpClosed;
};

// Writes of a TCP connection that wait for the end of the loop's batch, so
// that everything for it goes out in one gathered write.
class DeferredWriter {
public:
    virtual void flushWrites() = 0;

protected:
    ~DeferredWriter() = default;
};

// One event loop: its io_context, receive slots, outbox, and the watch over
// its UDP sockets (relayed ones, and on epoll the listening one). Other
// threads reach it only through post() and stop().
class Loop {
public:
    // Datagrams per batched read: enough to spread the call's cost, few enough
    // that one busy socket does not keep the loop's others waiting long.
    static constexpr std::size_t kBatch = 32;
    // Slots held until a flush: eight full reads (a pass over several busy
    // sockets) before a take forces the queued data out; about 420 KiB a loop.
    static constexpr std::size_t kPool = 256;
    static constexpr std::size_t kSlotSize = Engine::kPeerHeadroom + kMaxClientMessage + Engine::kPeerTailroom;

    Loop();
    asio::io_context& io() { return io_; }
    // The loop's thread: handlers, timers and socket reports until stop()
    // (or until nothing is left to wait for).
    void run() { readiness_.run(); }
    // From any thread.
    void stop() {
        io_.stop();
        readiness_.wake();
    }
    // Runs fn on the loop's thread; the way in from other threads.
    template <class F>
    void post(F&& fn) {
        asio::post(io_, std::forward<F>(fn));
        readiness_.wake();
    }

    // Up to kBatch receive slots whose buffers hold nothing queued; each
    // buffer leaves the engine's headroom free in front of it.
    std::span<sys::RecvSlot> takeSlots();
    // Keeps the first n slots of the last take, which a read filled, out of
    // later takes until the flush: queued data points into them.
    void holdSlots(std::size_t n) { next_ += n; }
    // Queues relayed data. Inside a batch it leaves when the batch ends;
    // outside one, once the handlers ready now have run.
    Outbox& outbox();
    // Sends what is queued and frees every slot.
    void flush();
    void release(sys::BatchSender& sender) { outbox_.release(sender); }
    // Where the outbox tells the datagrams the system refused: the channel
    // its entrances' engines were handed (one for the whole relay).
    void reportTo(std::shared_ptr<log::Channel> diagnostics) { outbox_.reportTo(std::move(diagnostics)); }
    // Lets a flush for several sockets go out in one call where the system
    // allows it (off until asked for).
    void gatherSockets(bool on) { outbox_.gatherSockets(on); }
    // Flushes the writer's writes with the rest of this batch.
    void defer(std::shared_ptr<DeferredWriter> writer);
    // Runs fn in the loop's next pass, once its other sockets have been
    // served: where a connection that used up its share of this pass goes on.
    void nextPass(std::function<void()> fn) { readiness_.nextPass(std::move(fn)); }
    // Changes with each pass where the loop's watch leads it (Loop::run on epoll).
    std::uint64_t pass() const { return readiness_.passes(); }
    // A copy of bytes that lives until the flush, addressed by its offset.
    std::size_t keep(std::span<const std::uint8_t> bytes);
    std::span<const std::uint8_t> kept(std::size_t at, std::size_t size) const {
        return std::span<const std::uint8_t>(kept_).subspan(at, size);
    }

    // One handler's reads, handled and then sent at once: a lone datagram
    // leaves without waiting for another pass of the loop, and what a busy
    // batch read leaves together. Batches nest; the outermost one sends.
    class Batch {
    public:
        explicit Batch(Loop& loop) : loop_(loop) { ++loop_.batchDepth_; }
        ~Batch() {
            // Datagrams and deferred TCP writes alike.
            if (--loop_.batchDepth_ == 0) loop_.flush();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        Loop& loop_;
    };

    sys::Readiness& readiness() { return readiness_; }
    // Keeps a closed socket's state until the handler running now is done,
    // since reports in hand may still name it.
    void retire(std::shared_ptr<void> state);

    LoopStats& stats() { return stats_; }
    // Keeps stats().cpuMicros up to date from the loop's thread, and the
    // time the loop turned.
    void startCpuClock();
    // The monotonic time (clockNow().monoMs) the loop's one-second timer last
    // ran, so a loop that runs its handlers keeps it within about a second
    // of now; from startCpuClock on. From any thread.
    std::int64_t turnedAtMs() const { return turnedAt_.load(std::memory_order_relaxed); }

private:
    void tickCpuClock();

    asio::io_context io_;
    Outbox outbox_;
    std::vector<std::uint8_t> storage_;
    std::array<sys::RecvSlot, kPool> slots_;
    std::size_t next_ = 0;
    std::vector<std::shared_ptr<DeferredWriter>> writers_, writing_;
    std::vector<std::uint8_t> kept_;
    bool flushPosted_ = false;
    int batchDepth_ = 0;
    bool cleanupPosted_ = false;
    std::vector<std::shared_ptr<void>> retired_;
    sys::Readiness readiness_;
    LoopStats stats_;
    asio::steady_timer cpuClock_;
    std::atomic<std::int64_t> turnedAt_{0};
};

// Inline: every relayed datagram passes through here.
inline std::span<sys::RecvSlot> Loop::takeSlots() {
    if (kPool - next_ < kBatch) flush();
    return std::span(slots_).subspan(next_, kBatch);
}

inline Outbox& Loop::outbox() {
    if (batchDepth_ == 0 && !flushPosted_) {
        flushPosted_ = true;
        asio::post(io_, [this] { flush(); });
    }
    return outbox_;
}

}  // namespace zjo::turn::net
