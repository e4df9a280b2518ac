// A loop's batches decide when queued datagrams and deferred writes leave;
// its receive slots stay untouched until then.
#include "turn/net/loop.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zjo::turn::net {
namespace {

// Accepts every slot it is offered and reports no error, so these tests see only when the loop
// sends, not how it handles a refusal. `sent` adds up datagrams, not calls.
class CountingSender final : public sys::BatchSender {
public:
    sys::SendResult sendBatch(std::span<const sys::SendSlot> slots) override {
        sent += slots.size();
        return {slots.size(), {}};
    }
    std::size_t sent = 0;
};

const asio::ip::udp::endpoint kTo(asio::ip::make_address("198.18.0.9"), 9);
// At namespace scope because queue() hands the outbox a span over this byte, which has to stay
// valid until a later flush reads it.
const std::uint8_t kByte = 7;

void queue(Loop& loop, CountingSender& s) {
    loop.outbox().push(s, std::span(&kByte, 1), kTo, Traffic::ChannelDataToPeer, TransportAddress{});
}

TEST(Loop, OutermostBatchSends) {
    Loop loop;
    CountingSender s;
    {
        const Loop::Batch outer(loop);
        {
            // The end of this inner batch must not send: the count is still 0 after it, and both
            // datagrams leave when `outer` goes.
            const Loop::Batch inner(loop);
            queue(loop, s);
        }
        EXPECT_EQ(s.sent, 0u);
        queue(loop, s);
    }
    EXPECT_EQ(s.sent, 2u);
    // Inside batches nothing was posted to the loop.
    EXPECT_EQ(loop.io().poll(), 0u);
}

TEST(Loop, OutsideABatchQueuedDataLeavesOnceThePostedFlushRuns) {
    Loop loop;
    CountingSender s;
    queue(loop, s);
    queue(loop, s);
    EXPECT_EQ(s.sent, 0u);
    // poll() returns the number of handlers it ran, so 1 means the second push found a flush
    // already posted and added no other.
    EXPECT_EQ(loop.io().poll(), 1u) << "one flush for both";
    EXPECT_EQ(s.sent, 2u);
}

TEST(Loop, SlotsFollowEachOtherUntilTheFlushFreesThem) {
    Loop loop;
    CountingSender s;
    const auto first = loop.takeSlots();
    ASSERT_EQ(first.size(), Loop::kBatch);
    EXPECT_EQ(first[0].buffer.size(), 1600u);
    // A slot's headroom lies in front of its buffer, inside the loop's storage.
    EXPECT_EQ(first[1].buffer.data() - first[0].buffer.data(), static_cast<std::ptrdiff_t>(Loop::kSlotSize));
    // Marks the first three slots of the batch as in use, so the next take starts at index 3
    // rather than at the start of the pool.
    loop.holdSlots(3);
    const auto second = loop.takeSlots();
    EXPECT_EQ(second.data(), first.data() + 3);
    // Fill the pool: the take that would run out sends what used the slots first.
    const Loop::Batch batch(loop);
    queue(loop, s);
    std::size_t used = 3;
    // Stops when fewer than kBatch slots are left behind `used`, so that the next take cannot be
    // met from the rest of the pool.
    while (Loop::kPool - used >= Loop::kBatch) {
        (void)loop.takeSlots();
        loop.holdSlots(Loop::kBatch);
        used += Loop::kBatch;
    }
    EXPECT_EQ(s.sent, 0u);
    // The take starts over at the first slot. That slot may still back queued data, so the
    // datagram goes out first, even though `batch` is still open.
    EXPECT_EQ(loop.takeSlots().data(), first.data());
    EXPECT_EQ(s.sent, 1u);
}

class Writer final : public DeferredWriter {
public:
    Writer(Loop& loop, std::vector<std::string>& log, std::string name) : loop_(loop), log_(log), name_(std::move(name)) {}
    void flushWrites() override {
        log_.push_back(name_ + ":" + std::string(reinterpret_cast<const char*>(loop_.kept(at, size).data()), size));
        // Defers another writer while the loop is already flushing; the same flush has to reach
        // it. The exchange empties `next`, so a second flush would not defer it again.
        if (next) loop_.defer(std::exchange(next, nullptr));
    }
    std::size_t at = 0, size = 0;
    std::shared_ptr<DeferredWriter> next;  // deferred while this one writes

private:
    Loop& loop_;
    std::vector<std::string>& log_;
    std::string name_;
};

TEST(Loop, DeferredWritersFlushAfterTheDatagramsWithTheirKeptBytes) {
    Loop loop;
    CountingSender s;
    std::vector<std::string> log;
    auto a = std::make_shared<Writer>(loop, log, "a");
    auto b = std::make_shared<Writer>(loop, log, "b");
    {
        const Loop::Batch batch(loop);
        std::string bytes = "hello";
        a->at = loop.keep(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        a->size = bytes.size();
        // Overwrites the source after keep(): "a:hello" in the log shows that the loop holds its
        // own copy.
        bytes = "world";
        b->at = loop.keep(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        b->size = bytes.size();
        // b is not deferred by the test itself, only by a during its write.
        a->next = b;
        loop.defer(a);
        queue(loop, s);
    }
    EXPECT_EQ(s.sent, 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"a:hello", "b:world"}));
}

TEST(Loop, RetiredStateLivesUntilTheRunningHandlerIsDone) {
    Loop loop;
    auto state = std::make_shared<int>(1);
    // Watches without owning: once the pointer is moved into retire(), the loop holds the only
    // reference, and expiry shows when it lets go.
    const std::weak_ptr<int> watch = state;
    loop.retire(std::move(state));
    loop.retire(std::make_shared<int>(2));
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(loop.io().poll(), 1u) << "one cleanup for both";
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zjo::turn::net
