/*
 * Bytes enter at the back of pending_ through push, and startWrite swaps that buffer into
 * inFlight_ once the previous one is written out, so a write never reads memory that push may
 * reallocate. endWrite moves inFlightAt_ over what was taken, and a partial write leaves its
 * remainder for the next startWrite. The two are called in turn, while charged_ follows the
 * capacity of both buffers.
 */
#include "turn/net/internal/tcp_send_queue.hpp"

#include <algorithm>

namespace zjo::turn::net {
namespace {

// Room a connection keeps in its write buffer once a burst is out.
constexpr std::size_t kKeptBuffer = 16 * 1024;

}  // namespace

bool TcpSendQueue::push(std::span<const std::uint8_t> bytes, bool must) {
    const std::size_t limit = shared_->settings.connectionQueue;
    if (!must && size() + bytes.size() > limit) return false;
    const std::size_t need = pending_.size() + bytes.size();
    if (need > pending_.capacity()) {
        const std::size_t before = pending_.capacity();
        // Capacity doubles up to the cap: with a limit of 65536, a capacity of 40960 and a need of
        // 41000, want is min(81920, 65536) = 65536. A `must` push beyond the limit gets exactly
        // its need.
        const std::size_t want = std::max({need, std::min(2 * before, limit), std::size_t{4096}});
        // Charged before the reserve, so a refusal leaves the buffer and charged_ as they were.
        if (!must && !shared_->tryCharge(want - before)) return false;
        if (must) shared_->charge(want - before);
        pending_.reserve(want);
        // The allocator may round up; the charge follows what it gave.
        if (pending_.capacity() > want) shared_->charge(pending_.capacity() - want);
        charged_ += pending_.capacity() - before;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
}

std::span<const std::uint8_t> TcpSendQueue::startWrite() {
    writing_ = true;
    if (inFlightAt_ == inFlight_.size()) {
        inFlight_.clear();
        inFlightAt_ = 0;
        // The emptied buffer becomes pending_ with its capacity, so the charge does not change.
        std::swap(pending_, inFlight_);
    }
    return std::span<const std::uint8_t>(inFlight_).subspan(inFlightAt_);
}

void TcpSendQueue::endWrite(std::size_t taken) {
    writing_ = false;
    inFlightAt_ += taken;
    if (inFlightAt_ < inFlight_.size()) return;
    inFlight_.clear();
    inFlightAt_ = 0;
    if (inFlight_.capacity() > kKeptBuffer) {
        const std::size_t before = inFlight_.capacity();
        // clear() keeps the capacity; only the swap with an empty vector frees it.
        std::vector<std::uint8_t>().swap(inFlight_);
        shared_->release(before);
        charged_ -= before;
    }
}

void TcpSendQueue::drop() {
    pending_.clear();
    if (writing_) return;
    inFlight_.clear();
    inFlightAt_ = 0;
}

}  // namespace zjo::turn::net
