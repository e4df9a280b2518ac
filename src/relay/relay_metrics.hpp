// The relay's figures for /metrics, the status page and its chart: a table
// of families, each summed over the event loops from the counters they
// write.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "metrics/exposition.hpp"
#include "turn/engine/stats.hpp"
#include "turn/net/loop.hpp"

namespace zjo::relay {

// The counters of one event loop: its two engines' and its own, and the
// UDP entrance's datagrams dropped while the loop was behind.
struct LoopCounters {
    const turn::EngineStats& udp;
    const turn::EngineStats& tcp;
    const turn::net::LoopStats& loop;
    const turn::Counter& droppedBehind;
};

struct RelayCounters {
    std::vector<LoopCounters> loops;
    std::int64_t relayedPorts = 0;  // ports in the relayed range
    std::int64_t startedAt = 0;     // Unix seconds
    std::string_view version;
};

// Every family, in the table's order. The loops keep writing while it reads:
// each counter is read once, and an end is read before its start, so that
// no figure held now goes below zero.
std::vector<metrics::Family> collectFigures(const RelayCounters& counters);

}  // namespace zjo::relay
