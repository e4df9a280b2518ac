// Who is connected now: the allocations the relay's loops hand over, the
// busiest of them kept, as /allocations gives them in JSON; and the settings
// the relay runs with, for the status page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zjo::metrics {

// The allocations shown: the busiest, by payload bytes relayed both ways.
inline constexpr std::size_t kBusiest = 100;

struct AllocationRow {
    std::string client;     // the client's transport address, "198.51.100.7:55457"
    std::string username;   // as the client sent it: outside input, escaped wherever it is shown
    std::string transport;  // the client's: "udp" or "tcp"
    std::string relayed;    // the relayed transport address
    double ageSeconds = 0;
    std::uint64_t datagramsToPeer = 0, bytesToPeer = 0, datagramsToClient = 0, bytesToClient = 0;
};

struct AllocationList {
    double takenAt = 0;     // Unix seconds
    std::size_t total = 0;  // allocations held by the loops that answered
    std::size_t loops = 0, answered = 0;
    std::vector<AllocationRow> rows;  // the busiest first, at most kBusiest
};

// Gathers the list now; called on the listener's thread.
using GatherAllocations = std::function<AllocationList()>;

// Orders the rows busiest first (the older first among equals, then by
// client address) and keeps the first `limit`.
void keepBusiest(std::vector<AllocationRow>& rows, std::size_t limit = kBusiest);

// /allocations:
// {"taken":T,"total":N,"shown":n,"busiest_by":"payload bytes both ways","loops":L,"loops_answered":A,
//  "allocations":[{"client":"…","username":"…","transport":"udp","relayed":"…","age_seconds":S,
//                  "to_peer":{"datagrams":D,"bytes":B},"to_client":{"datagrams":D,"bytes":B}},…]}
std::string allocationsJson(const AllocationList& list);

// Gathers at most once per `maxAge`: a call within that time of the last
// gathering gets the list that gave. One thread calls it (the listener's).
class GatherAtMostEvery {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    GatherAtMostEvery(GatherAllocations gather, std::chrono::milliseconds maxAge,
                      Clock clock = [] { return std::chrono::steady_clock::now(); });
    AllocationList operator()();

private:
    GatherAllocations gather_;
    std::chrono::milliseconds maxAge_;
    Clock clock_;
    std::chrono::steady_clock::time_point at_{};
    bool have_ = false;
    AllocationList last_;
};

// The settings the relay runs with.
struct SettingsInForce {
    std::int64_t port = 0;  // UDP and TCP
    std::string relayedIp;
    std::int64_t minPort = 0, maxPort = 0;
    bool privatePeers = false;
    std::string logLevel;  // the engines' diagnostic level
    unsigned threads = 0;  // event loops
};

}  // namespace zjo::metrics
