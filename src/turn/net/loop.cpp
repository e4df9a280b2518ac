/*
 * Runs one thread's work in batches: handlers read into the receive slots, queue datagrams in the
 * outbox and defer TCP writers, and flush sends it all before the slots are used again. A flush
 * comes from the outermost Batch ending, from a handler posted by outbox(), or from takeSlots
 * running short of slots.
 */
#include "turn/net/loop.hpp"

#include <chrono>

#include <asio/post.hpp>

#include "turn/net/clock.hpp"
#include "turn/net/sys/thread_time.hpp"

namespace zjo::turn::net {

Loop::Loop()
    : io_(1),
      storage_(kPool * kSlotSize),
      readiness_(io_, [this](std::span<sys::Readable* const> ready) {
          const Batch batch(*this);
          for (sys::Readable* r : ready) r->onReadable();
      }),
      cpuClock_(io_) {
    outbox_.countFailures(&stats_.sendFailed);
    // Each buffer starts past its slot's headroom and ends before its tailroom. The spans point
    // into storage_, which must therefore keep its size.
    for (std::size_t i = 0; i < kPool; ++i)
        slots_[i].buffer = std::span(storage_).subspan(i * kSlotSize + Engine::kPeerHeadroom, kMaxClientMessage);
}

void Loop::startCpuClock() {
    // Stored before the first tick, so that turnedAtMs() does not read 0 until the loop runs.
    turnedAt_.store(clockNow().monoMs, std::memory_order_relaxed);
    asio::post(io_, [this] { tickCpuClock(); });
}

void Loop::tickCpuClock() {
    stats_.cpuMicros.set(sys::threadCpuMicros());
    turnedAt_.store(clockNow().monoMs, std::memory_order_relaxed);
    cpuClock_.expires_after(std::chrono::seconds(1));
    cpuClock_.async_wait([this](const asio::error_code& ec) {
        if (!ec) tickCpuClock();
    });
}

void Loop::retire(std::shared_ptr<void> state) {
    retired_.push_back(std::move(state));
    // One posted cleanup frees everything retired before it runs.
    if (cleanupPosted_) return;
    cleanupPosted_ = true;
    asio::post(io_, [this] {
        cleanupPosted_ = false;
        retired_.clear();
    });
}

void Loop::defer(std::shared_ptr<DeferredWriter> writer) {
    // The outbox() call below is made for its side effect: outside a batch it posts the flush that
    // runs this writer.
    writers_.push_back(std::move(writer));
    (void)outbox();
}

std::size_t Loop::keep(std::span<const std::uint8_t> bytes) {
    // An offset stays valid when a later keep reallocates kept_; a pointer would not.
    const std::size_t at = kept_.size();
    kept_.insert(kept_.end(), bytes.begin(), bytes.end());
    return at;
}

void Loop::flush() {
    flushPosted_ = false;
    outbox_.flush();
    // Connections write what this batch gave them straight from the receive
    // slots and the kept copies, before either is reused.
    while (!writers_.empty()) {
        // A writer that defers again during flushWrites lands in writers_, not in the vector being
        // walked, and the outer loop picks it up.
        std::swap(writers_, writing_);
        for (const auto& w : writing_) w->flushWrites();
        writing_.clear();
    }
    kept_.clear();
    if (kept_.capacity() > 64 * 1024) kept_.shrink_to_fit();
    next_ = 0;
}

}  // namespace zjo::turn::net
