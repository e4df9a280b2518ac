/*
 * Ranks allocations by traffic, writes them as JSON and limits how often they are gathered afresh.
 * allocationsJson neither sorts nor cuts: it prints the rows as given, so keepBusiest has to run
 * before it. GatherAtMostEvery hands out copies of the list it holds, without locking.
 */
#include "metrics/allocations.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "metrics/text.hpp"

namespace zjo::metrics {

void keepBusiest(std::vector<AllocationRow>& rows, std::size_t limit) {
    const auto busier = [](const AllocationRow& a, const AllocationRow& b) {
        const std::uint64_t x = a.bytesToPeer + a.bytesToClient, y = b.bytesToPeer + b.bytesToClient;
        // Swapping the sides sorts traffic and age downwards while client and transport go
        // upwards: for 300 bytes against 200 the tuples start 200 < 300, so a comes first.
        return std::tie(y, b.ageSeconds, a.client, a.transport) < std::tie(x, a.ageSeconds, b.client, b.transport);
    };
    // Keeps the middle iterator inside rows when limit is the larger.
    const std::size_t kept = std::min(limit, rows.size());
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(), busier);
    rows.resize(kept);
}

std::string allocationsJson(const AllocationList& list) {
    const auto n = [](auto v) { return std::to_string(v); };
    std::string out = "{\"taken\":" + n(static_cast<std::int64_t>(std::floor(list.takenAt)));
    out += ",\"total\":" + n(list.total) + ",\"shown\":" + n(list.rows.size());
    out += ",\"busiest_by\":\"payload bytes both ways\",\"loops\":" + n(list.loops);
    out += ",\"loops_answered\":" + n(list.answered) + ",\"allocations\":[";
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
        const AllocationRow& r = list.rows[i];
        if (i > 0) out += ",";
        out += "{\"client\":" + json(r.client) + ",\"username\":" + json(r.username);
        out += ",\"transport\":" + json(r.transport) + ",\"relayed\":" + json(r.relayed);
        out += ",\"age_seconds\":" + n(static_cast<std::int64_t>(std::max(0.0, std::floor(r.ageSeconds))));
        out += ",\"to_peer\":{\"datagrams\":" + n(r.datagramsToPeer) + ",\"bytes\":" + n(r.bytesToPeer) + "}";
        out += ",\"to_client\":{\"datagrams\":" + n(r.datagramsToClient) + ",\"bytes\":" + n(r.bytesToClient) + "}}";
    }
    return out += "]}";
}

GatherAtMostEvery::GatherAtMostEvery(GatherAllocations gather, std::chrono::milliseconds maxAge, Clock clock)
    : gather_(std::move(gather)), maxAge_(maxAge), clock_(std::move(clock)) {}

AllocationList GatherAtMostEvery::operator()() {
    const auto now = clock_();
    // have_ forces the first gathering: at_ starts at the clock's epoch, which a clock near it
    // would take for recent.
    if (!have_ || now - at_ >= maxAge_) {
        last_ = gather_ ? gather_() : AllocationList{};
        // The age counts from before the gathering, so a slow one does not make the list seem
        // fresher.
        at_ = now;
        have_ = true;
    }
    return last_;
}

}  // namespace zjo::metrics
