// The table of the relay's figures over counters set by hand: what each
// family sums, across loops and transports, without a relay running.
#include "relay/relay_metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "metrics/names.hpp"

namespace zjo::relay {
namespace {

using turn::Drop;
using turn::EndReason;

struct Loop {
    turn::EngineStats udp, tcp;
    turn::net::LoopStats loop;
    turn::Counter behind;
    LoopCounters counters() const { return {udp, tcp, loop, behind}; }
};

TEST(RelayFigures, EachFamilySumsTheLoopsCounters) {
    Loop a, b;
    a.udp.allocationsMade.add(5);
    counterAt(a.udp.allocationsEnded, EndReason::Lifetime).add(2);
    b.udp.allocationsMade.add(1);
    b.tcp.allocationsMade.add(3);
    counterAt(b.tcp.allocationsEnded, EndReason::ConnectionClosed).add(1);
    a.udp.bytesToPeer.add(100);
    b.tcp.bytesToPeer.add(20);
    b.udp.datagramsToClient.add(7);
    counterAt(a.udp.dropped, Drop::SendFailed).add(1);
    a.loop.sendFailed.add(2);
    b.loop.sendFailed.add(4);
    a.behind.add(8);
    b.behind.add(1);
    b.tcp.peersRefused.add(6);
    a.udp.previousSecret.add(2);
    b.tcp.previousSecret.add(1);
    a.loop.tcpOpened.add(4);
    a.loop.tcpClosed.add(1);
    b.loop.cpuMicros.add(1'500'000);

    const auto figures = collectFigures(RelayCounters{{a.counters(), b.counters()}, 10, 1'700'000'000, "1.2 \"x\""});
    const auto v = [&](std::string_view name, std::string_view labels = {}) {
        return metrics::valueOf(figures, name, labels);
    };
    const struct {
        std::string_view name, labels;
        double value;
    } kRows[] = {
        {metrics::kAllocations, metrics::kUdp, 4},  // 6 made, 2 ended
        {metrics::kAllocations, metrics::kTcp, 2},
        {metrics::kAllocationsMade, metrics::kUdp, 6},
        {metrics::kAllocationsEnded, "reason=\"connection_closed\"", 1},
        {metrics::kBytes, metrics::kToPeer, 120},
        {metrics::kDatagrams, metrics::kToClient, 7},
        {metrics::kDropped, "reason=\"send_failed\"", 7},  // the engine's one and the loops' six
        {metrics::kDropped, "reason=\"loop_behind\"", 9},
        {metrics::kPeersRefused, "", 6},
        {metrics::kPreviousSecret, "", 3},
        {metrics::kPorts, "", 10},
        {metrics::kPortsFree, "", 4},
        {metrics::kTcpConnections, "", 3},
        {metrics::kLoopCpu, "loop=\"0\"", 0},
        {metrics::kLoopCpu, "loop=\"1\"", 1.5},
        {metrics::kStartTime, "", 1'700'000'000},
        {metrics::kBuildInfo, "version=\"1.2 \\\"x\\\"\"", 1},
    };
    for (const auto& r : kRows) EXPECT_EQ(v(r.name, r.labels), r.value) << r.name << "{" << r.labels << "}";

    // Read while the loops write, an end may be counted before its start is:
    // nothing held goes below zero, and no more ports are free than there are.
    Loop racing;
    counterAt(racing.udp.allocationsEnded, EndReason::Refresh).add(1);
    racing.loop.tcpClosed.add(1);
    const auto early = collectFigures(RelayCounters{{racing.counters()}, 10, 0, ""});
    EXPECT_EQ(metrics::valueOf(early, metrics::kAllocations, metrics::kUdp), 0);
    EXPECT_EQ(metrics::valueOf(early, metrics::kPortsFree), 10);
    EXPECT_EQ(metrics::valueOf(early, metrics::kTcpConnections), 0);
}

}  // namespace
}  // namespace zjo::relay
