// The send queue of a TCP connection alone: what it takes within the
// connection's and the total caps, what it charges to the shared budget as
// its buffers grow and shrink, and that it gives all of it back.
#include "turn/net/internal/tcp_send_queue.hpp"

#include <initializer_list>
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace zjo::turn::net {
namespace {

// Whether exactly `used` bytes of the shared budget of `total` are taken.
bool budgetUsed(TcpShared& shared, std::size_t total, std::size_t used) {
    if (used > total) return !shared.tryCharge(1);
    if (!shared.tryCharge(total - used)) return false;
    shared.release(total - used);
    if (used == 0) return true;
    const bool full = !shared.tryCharge(total - used + 1);
    if (!full) shared.release(total - used + 1);
    return full;
}

enum class Op {
    Push,   // n bytes, within the caps
    Must,   // n bytes, the rest of a frame begun
    Start,  // a write begins
    Take,   // the write ends with n bytes taken by the kernel
    Drop,   // the connection closes
};
struct Step {
    Op op;
    std::size_t n = 0;
};

struct Row {
    const char* name;
    std::size_t connectionCap, totalCap;
    std::vector<Step> steps;
    std::size_t queued, charged, starved;
};

// The default caps.
constexpr std::size_t kConnection = 64 * 1024;
constexpr std::size_t kTotal = 32 * 1024 * 1024;

TEST(TcpSendQueue, ChargesAndReleasesWithinTheCaps) {
    const Row kRows[] = {
        {"a small write takes the smallest buffer", kConnection, kTotal, {{Op::Push, 1000}}, 1000, 4096, 0},
        {"a buffer grows to twice its size", kConnection, kTotal,
         {{Op::Push, 3000}, {Op::Push, 3000}}, 6000, 8192, 0},
        {"growth stops at the connection's cap", kConnection, kTotal,
         {{Op::Push, 40'000}, {Op::Push, 20'000}}, 60'000, kConnection, 0},
        {"one write larger than the doubling", kConnection, kTotal, {{Op::Push, 40'000}}, 40'000, 40'000, 0},
        {"past the connection's cap: refused whole", kConnection, kTotal,
         {{Op::Push, 40'000}, {Op::Push, 30'000}}, 40'000, 40'000, 1},
        {"exactly the connection's cap", kConnection, kTotal,
         {{Op::Push, 40'000}, {Op::Push, kConnection - 40'000}}, kConnection, kConnection, 0},
        {"the rest of a frame passes the connection's cap", 60'000, kTotal,
         {{Op::Push, 60'000}, {Op::Must, 10'000}}, 70'000, 70'000, 0},
        {"past the total cap: refused whole", kConnection, 8192,
         {{Op::Push, 5000}, {Op::Push, 4000}}, 5000, 5000, 1},
        {"the rest of a frame passes the total cap", kConnection, 4096,
         {{Op::Push, 4096}, {Op::Must, 100}}, 4196, 8192, 0},
        {"part taken: the buffer stays", kConnection, kTotal,
         {{Op::Push, 20'000}, {Op::Start}, {Op::Take, 5000}}, 15'000, 20'000, 0},
        {"a large buffer taken whole is given back", kConnection, kTotal,
         {{Op::Push, 20'000}, {Op::Start}, {Op::Take, 20'000}}, 0, 0, 0},
        {"a small buffer taken whole is kept", kConnection, kTotal,
         {{Op::Push, 1000}, {Op::Start}, {Op::Take, 1000}}, 0, 4096, 0},
        {"nothing taken", kConnection, kTotal, {{Op::Push, 1000}, {Op::Start}, {Op::Take, 0}}, 1000, 4096, 0},
        {"bytes during a write go to a second buffer", kConnection, kTotal,
         {{Op::Push, 20'000}, {Op::Start}, {Op::Push, 1000}}, 21'000, 20'000 + 4096, 0},
        {"the second buffer is written next", kConnection, kTotal,
         {{Op::Push, 20'000}, {Op::Start}, {Op::Push, 1000}, {Op::Take, 20'000}, {Op::Start}, {Op::Take, 1000}},
         0, 4096, 0},
        {"bytes in flight count against the connection's cap", 30'000, kTotal,
         {{Op::Push, 20'000}, {Op::Start}, {Op::Take, 5000}, {Op::Push, 16'000}, {Op::Push, 15'000}},
         30'000, 20'000 + 15'000, 1},
        {"room made by the kernel is room again", 30'000, kTotal,
         {{Op::Push, 30'000}, {Op::Push, 1}, {Op::Start}, {Op::Take, 30'000}, {Op::Push, 1}}, 1, 4096, 1},
        {"closed: the bytes go, the charge stays with the queue", kConnection, kTotal,
         {{Op::Push, 1000}, {Op::Drop}}, 0, 4096, 0},
        {"closed during a write: its bytes stay lent to the system", kConnection, kTotal,
         {{Op::Push, 20'000}, {Op::Start}, {Op::Push, 1000}, {Op::Drop}}, 20'000, 20'000 + 4096, 0},
    };
    for (const auto& r : kRows) {
        TcpSettings s;
        s.connectionQueue = r.connectionCap;
        s.totalQueue = r.totalCap;
        const auto shared = std::make_shared<TcpShared>(s);
        {
            TcpSendQueue q(shared);
            std::size_t starved = 0;
            for (const auto& step : r.steps) {
                const std::vector<std::uint8_t> bytes(step.n, 0x5a);
                switch (step.op) {
                case Op::Push:
                case Op::Must:
                    if (!q.push(bytes, step.op == Op::Must)) ++starved;
                    break;
                case Op::Start:
                    // Every write here begins with nothing left in flight.
                    EXPECT_EQ(q.startWrite().size(), q.size()) << r.name;
                    break;
                case Op::Take:
                    q.endWrite(step.n);
                    break;
                case Op::Drop:
                    q.drop();
                    break;
                }
            }
            EXPECT_EQ(q.size(), r.queued) << r.name;
            EXPECT_EQ(q.charged(), r.charged) << r.name;
            EXPECT_EQ(starved, r.starved) << r.name;
            EXPECT_TRUE(budgetUsed(*shared, r.totalCap, r.charged)) << r.name;
        }
        EXPECT_TRUE(budgetUsed(*shared, r.totalCap, 0)) << r.name << ": released";
    }
}

// The total cap holds across connections: what one holds, another cannot
// take until it is given back.
TEST(TcpSendQueue, ConnectionsShareTheTotal) {
    TcpSettings s;
    s.totalQueue = 12'000;
    const auto shared = std::make_shared<TcpShared>(s);
    const std::vector<std::uint8_t> bytes(8000, 0x5a);
    TcpSendQueue second(shared);
    {
        TcpSendQueue first(shared);
        ASSERT_TRUE(first.push(bytes, false));
        EXPECT_FALSE(second.push(bytes, false));
    }
    EXPECT_TRUE(second.push(bytes, false));
    EXPECT_TRUE(budgetUsed(*shared, s.totalQueue, 8000));
}

}  // namespace
}  // namespace zjo::turn::net
