/*
 * Turns the relay's raw counters into the metric families its operator reads. collectFigures
 * builds one Sums over all loops and walks the kFamilies table, where each row pairs a name, help
 * text and kind with the function that makes its samples. Allocations made and held are read once,
 * when Sums is built, so the families showing them agree with each other; the other counters are
 * read when their row is reached. The loops may go on counting meanwhile, so where a figure is a
 * difference, the order of the two readings matters.
 */
#include "relay/relay_metrics.hpp"

#include <array>
#include <string>

#include "metrics/names.hpp"

namespace zjo::relay {
namespace {

using metrics::Kind;
using metrics::Sample;
using turn::Counter;
using turn::EngineStats;
using Samples = std::vector<Sample>;

// Each loop has one engine for UDP clients and one for TCP clients; this picks whose counters go
// into a sum.
enum class Which : std::uint8_t { Both, Udp, Tcp };

template <class E>
std::string reasonLabel(E e) {
    return "reason=\"" + std::string(turn::labelOf(e)) + "\"";
}

// What the families are made from: sums over the loops, and the allocations
// held, read once for all the families that show them.
class Sums {
public:
    // Were the made count read first, say as 5, and then one more allocation made and all six
    // ended, the ended count would be 6 and the difference -1. Read in this order, the error can
    // only be upwards: an allocation that ends between the two readings still counts as held.
    explicit Sums(const RelayCounters& c) : c_(c) {
        for (const Which which : {Which::Udp, Which::Tcp}) {
            // Ends first: an allocation is made before it ends, so the difference never goes below zero.
            double ended = 0;
            for (std::size_t r = 0; r < static_cast<std::size_t>(turn::EndReason::Count); ++r)
                ended += engines([r](const EngineStats& s) -> const Counter& { return s.allocationsEnded[r]; }, which);
            const double m = engines([](const EngineStats& s) -> const Counter& { return s.allocationsMade; }, which);
            // The same places, 0 for UDP and 1 for TCP, are used by allocationsHeld and
            // allocationsMade when they put labels on the values.
            const std::size_t i = which == Which::Udp ? 0 : 1;
            made[i] = m;
            held[i] = m > ended ? m - ended : 0;
        }
    }

    const RelayCounters& counters() const { return c_; }

    // One counter of every engine (or of one transport's), summed.
    template <class Pick>
    double engines(const Pick& pick, Which which = Which::Both) const {
        // Each test leaves out the other transport, so Both passes the two of them. The pick
        // functions name a reference as their return type because a lambda would otherwise return
        // a copy of the counter. A double holds whole numbers exactly up to 2^53.
        double total = 0;
        for (const auto& l : c_.loops) {
            if (which != Which::Tcp) total += static_cast<double>(pick(l.udp).value());
            if (which != Which::Udp) total += static_cast<double>(pick(l.tcp).value());
        }
        return total;
    }
    // A member pointer would fit the Pick template as well; the compiler prefers this overload
    // because it isn't a template.
    double engines(Counter EngineStats::*f) const {
        return engines([f](const EngineStats& s) -> const Counter& { return s.*f; });
    }
    template <class E>
    double engines(turn::CounterSet<E> EngineStats::*set, E e) const {
        // The enum value is the index into the set, so e must be below E::Count.
        return engines([set, e](const EngineStats& s) -> const Counter& { return (s.*set)[static_cast<std::size_t>(e)]; });
    }
    // For what the loops count themselves, apart from their engines; there is no split by
    // transport.
    double loops(Counter turn::net::LoopStats::*f) const {
        double total = 0;
        for (const auto& l : c_.loops) total += static_cast<double>((l.loop.*f).value());
        return total;
    }
    double heldNow() const { return held[0] + held[1]; }

    std::array<double, 2> made{}, held{};  // UDP, TCP

private:
    // Only a reference: the counters must outlive the Sums, which collectFigures ensures by
    // keeping it local to the call.
    const RelayCounters& c_;
};

// One sample without labels: a counter of every engine.
template <Counter EngineStats::*F>
Samples engineTotal(const Sums& s) {
    return {{"", s.engines(F)}};
}

// One sample for each reason of a set of every engine's counters.
template <class E, turn::CounterSet<E> EngineStats::*Set>
Samples byReason(const Sums& s) {
    // Every reason gets a sample, those still at zero too, so a series is there before its first
    // event. The samples stand in enum order, and dropped relies on that to find a reason by its
    // index.
    Samples out;
    for (std::size_t r = 0; r < static_cast<std::size_t>(E::Count); ++r)
        out.push_back({reasonLabel(static_cast<E>(r)), s.engines(Set, static_cast<E>(r))});
    return out;
}

// Both directions of a relayed figure.
template <Counter EngineStats::*ToPeer, Counter EngineStats::*ToClient>
Samples byDirection(const Sums& s) {
    return {{std::string(metrics::kToPeer), s.engines(ToPeer)}, {std::string(metrics::kToClient), s.engines(ToClient)}};
}

Samples allocationsHeld(const Sums& s) {
    return {{std::string(metrics::kUdp), s.held[0]}, {std::string(metrics::kTcp), s.held[1]}};
}

Samples allocationsMade(const Sums& s) {
    return {{std::string(metrics::kUdp), s.made[0]}, {std::string(metrics::kTcp), s.made[1]}};
}

// The engines' drops, with the send failures the loops count and the
// datagrams the UDP entrances dropped while their loop was behind.
Samples dropped(const Sums& s) {
    Samples out = byReason<turn::Drop, &EngineStats::dropped>(s);
    // Two reasons have a second source outside the engines, which is added to the engines' own
    // sum: 2 failed sends counted by engines and 3 by loops show as 5 under the one label.
    for (std::size_t d = 0; d < out.size(); ++d) {
        const auto why = static_cast<turn::Drop>(d);
        if (why == turn::Drop::SendFailed) out[d].value += s.loops(&turn::net::LoopStats::sendFailed);
        if (why == turn::Drop::LoopBehind)
            for (const auto& l : s.counters().loops) out[d].value += static_cast<double>(l.droppedBehind.value());
    }
    return out;
}

Samples ports(const Sums& s) { return {{"", static_cast<double>(s.counters().relayedPorts)}}; }

// A range of 101 ports with 3 allocations held gives 98. The held figure can briefly be too high:
// with both ports of a range of 2 held, one allocation may end after the ends were read and its
// port be taken again before the made count is read, which gives 3 held. The result is then 0, not
// -1.
Samples portsFree(const Sums& s) {
    const double range = static_cast<double>(s.counters().relayedPorts);
    return {{"", range > s.heldNow() ? range - s.heldNow() : 0}};
}

Samples tcpConnections(const Sums& s) {
    // The closed count is read before the opened one: the difference never goes below zero.
    const double closed = s.loops(&turn::net::LoopStats::tcpClosed);
    // The figure can err upwards for a moment: if 4 closed are read, then 2 more close, and 11
    // opened are read, it shows 7 where 5 are open.
    const double opened = s.loops(&turn::net::LoopStats::tcpOpened);
    return {{"", opened > closed ? opened - closed : 0}};
}

Samples loopCpu(const Sums& s) {
    Samples out;
    const auto& loops = s.counters().loops;
    // The label is the loop's place in the vector, so that order must stay the same while the
    // relay runs, or a series would jump between threads. Microseconds become seconds: 2500000
    // shows as 2.5.
    for (std::size_t i = 0; i < loops.size(); ++i)
        out.push_back({"loop=\"" + std::to_string(i) + "\"", static_cast<double>(loops[i].loop.cpuMicros.value()) / 1e6});
    return out;
}

Samples startTime(const Sums& s) { return {{"", static_cast<double>(s.counters().startedAt)}}; }

Samples buildInfo(const Sums& s) {
    return {{"version=\"" + metrics::labelValue(s.counters().version) + "\"", 1}};
}

// One row of the table. samples is a plain function pointer, which can't carry captured state;
// that is why engineTotal, byReason and byDirection take their counters as template arguments,
// each use being a function of its own.
struct FamilyRow {
    std::string_view name;
    std::string_view help;
    Kind kind;
    Samples (*samples)(const Sums&);
};

// The families come out in this order. A new figure needs a row here and a function from Sums to
// samples; Counter is for totals that only grow, Gauge for values that can also fall or are fixed.
constexpr FamilyRow kFamilies[] = {
    {metrics::kAllocations, "Allocations held now, by the client's transport.", Kind::Gauge, allocationsHeld},
    {metrics::kAllocationsMade, "Allocations made, by the client's transport.", Kind::Counter, allocationsMade},
    {metrics::kAllocationsEnded, "Allocations ended, by reason.", Kind::Counter,
     byReason<turn::EndReason, &EngineStats::allocationsEnded>},
    {metrics::kDatagrams, "Datagrams relayed, by direction.", Kind::Counter,
     byDirection<&EngineStats::datagramsToPeer, &EngineStats::datagramsToClient>},
    {metrics::kBytes, "Payload bytes relayed, by direction.", Kind::Counter,
     byDirection<&EngineStats::bytesToPeer, &EngineStats::bytesToClient>},
    {metrics::kDropped, "Client messages and peer datagrams not relayed or answered, by reason.", Kind::Counter, dropped},
    {metrics::kAuthFailures, "Requests refused by authentication, by reason.", Kind::Counter,
     byReason<turn::AuthFailure, &EngineStats::authFailures>},
    {metrics::kPreviousSecret,
     "Requests verified with the previous secret; when it stays still, the previous secret can go.", Kind::Counter,
     engineTotal<&EngineStats::previousSecret>},
    {metrics::kPeersRefused, "Peers refused by the peer address policy.", Kind::Counter,
     engineTotal<&EngineStats::peersRefused>},
    {metrics::kQuotaReached, "Allocate requests answered 486: the username held its quota of allocations.",
     Kind::Counter, engineTotal<&EngineStats::quotaReached>},
    {metrics::kPorts, "Ports in the relayed range.", Kind::Gauge, ports},
    {metrics::kPortsFree, "Ports of the relayed range not held by an allocation.", Kind::Gauge, portsFree},
    {metrics::kTcpConnections, "Client TCP connections open now.", Kind::Gauge, tcpConnections},
    {metrics::kLoopCpu, "Processor time each event loop's thread has used, updated each second.", Kind::Counter,
     loopCpu},
    {metrics::kStartTime, "Start time of the relay since the Unix epoch.", Kind::Gauge, startTime},
    {metrics::kBuildInfo, "The relay's build; the value is always 1.", Kind::Gauge, buildInfo},
};

}  // namespace

std::vector<metrics::Family> collectFigures(const RelayCounters& counters) {
    // One Sums for the whole pass. Building a second one for some row would read the counters at
    // another moment, and the held allocations and the free ports could then disagree.
    const Sums sums(counters);
    std::vector<metrics::Family> out;
    out.reserve(std::size(kFamilies));
    for (const auto& row : kFamilies)
        out.push_back(metrics::Family{std::string(row.name), std::string(row.help), row.kind, row.samples(sums)});
    return out;
}

}  // namespace zjo::relay
