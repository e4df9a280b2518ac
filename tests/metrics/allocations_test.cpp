/*
 * Checks the list of allocations behind the metrics answers: its JSON text, the choice and order
 * of the busiest rows, and the cache that limits how often the list is gathered. Rows are built by
 * hand with byte counts and ages chosen to force ties and a cut at the limit. Time comes from a
 * variable that the test moves forward, so nothing here sleeps.
 */
#include "metrics/allocations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zjo::metrics {
namespace {

AllocationRow row(std::string client, std::uint64_t bytes, double age = 1) {
    return AllocationRow{std::move(client), "u", "udp", "203.0.113.1:50000", age, 1, bytes, 0, 0};
}

TEST(Allocations, JsonShapeWithAHostileUsername) {
    AllocationList list;
    // The fractions check that times are cut, not rounded: 1800000000.9 is written as 1800000000,
    // and the age 65.7 below as 65. The total is 2 with a single row, so "shown" has to come from
    // the rows.
    list.takenAt = 1800000000.9;
    list.total = 2;
    list.loops = 2;
    list.answered = 1;
    list.rows.push_back(AllocationRow{"198.51.100.7:55457", "17:\"},{\"x\":\"</script>\\", "tcp", "203.0.113.1:49224",
                                      65.7, 12, 1440, 3, 20});
    EXPECT_EQ(allocationsJson(list),
              "{\"taken\":1800000000,\"total\":2,\"shown\":1,\"busiest_by\":\"payload bytes both ways\",\"loops\":2,"
              "\"loops_answered\":1,\"allocations\":[{\"client\":\"198.51.100.7:55457\","
              "\"username\":\"17:\\\"},{\\\"x\\\":\\\"\\u003c/script\\u003e\\\\\",\"transport\":\"tcp\","
              "\"relayed\":\"203.0.113.1:49224\",\"age_seconds\":65,\"to_peer\":{\"datagrams\":12,\"bytes\":1440},"
              "\"to_client\":{\"datagrams\":3,\"bytes\":20}}]}");
}

// The loops hand over their own busiest; the list keeps the busiest 100 of
// all, by payload bytes both ways, the older first among equals.
TEST(Allocations, KeepsTheBusiestHundred) {
    std::vector<AllocationRow> rows;
    for (std::uint64_t i = 0; i < 150; ++i) rows.push_back(row("198.51.100.1:" + std::to_string(1000 + i), i * 10));
    rows[7].bytesToClient = 5000;                      // 70 + 5000 bytes: the busiest
    rows.push_back(row("198.51.100.2:1", 1000, 9));    // as busy as row 100, older
    rows.push_back(row("198.51.100.2:2", 1000, 1));    // as busy and as old: by address
    keepBusiest(rows);
    ASSERT_EQ(rows.size(), kBusiest);
    EXPECT_EQ(rows[0].client, "198.51.100.1:1007");
    EXPECT_EQ(rows[1].client, "198.51.100.1:1149");
    const auto at = [&](std::size_t i) { return rows[i].client; };
    const std::size_t tie = 1 + (149 - 100);  // after the busiest and 149..101
    EXPECT_EQ(at(tie - 1), "198.51.100.1:1101");
    EXPECT_EQ(at(tie), "198.51.100.2:1");
    EXPECT_EQ(at(tie + 1), "198.51.100.1:1100");
    EXPECT_EQ(at(tie + 2), "198.51.100.2:2");
    EXPECT_EQ(rows.back().bytesToPeer, 530u);  // 150 + 2 rows, the busiest 100: down to 53 * 10
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i - 1].bytesToPeer + rows[i - 1].bytesToClient, rows[i].bytesToPeer + rows[i].bytesToClient);
    // Fewer rows than the limit: none is dropped, yet they are still put in order.
    std::vector<AllocationRow> few{row("a", 1), row("b", 2)};
    keepBusiest(few);
    ASSERT_EQ(few.size(), 2u);
    EXPECT_EQ(few[0].client, "b");
}

TEST(Allocations, GathersAtMostOnceASecond) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{100s};
    int gathered = 0;
    GatherAtMostEvery gather(
        [&] {
            AllocationList l;
            l.total = static_cast<std::size_t>(++gathered);
            return l;
        },
        1s, [&] { return now; });
    EXPECT_EQ(gather().total, 1u);
    now += 999ms;
    EXPECT_EQ(gather().total, 1u);  // the cached list
    // Exactly one second since the first gathering: the interval is over at its end, not only
    // after it.
    now += 1ms;
    EXPECT_EQ(gather().total, 2u);
    // Ten intervals pass without a call. The next call gathers once, not ten times, and the one
    // after it at the same moment gets the cached list.
    now += 10s;
    EXPECT_EQ(gather().total, 3u);
    EXPECT_EQ(gather().total, 3u);
    EXPECT_EQ(gathered, 3);
}

}  // namespace
}  // namespace zjo::metrics
