// Counters of one engine and of the loop around it, for the operator's
// metrics. Each set is written by its loop's thread only and read by a
// scraper at any time: a counter is a relaxed load and store, no locked
// instruction and no cache line shared with another loop's writer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zjo::turn {

class Counter {
public:
    void add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void set(std::uint64_t n) { v_.store(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

// Why an allocation ended.
enum class EndReason : std::uint8_t { Refresh, Lifetime, ConnectionClosed, RelayStopping, RelaySocketFailed, Count };
// Why a client's message or a peer's datagram was not relayed or answered.
enum class Drop : std::uint8_t {
    TooLarge,
    Malformed,
    Unhandled,  // a well-formed message of a method or class the relay does not serve
    NoAllocation,
    NoPermission,
    NoChannel,
    SendQueueFull,
    SendFailed,
    // A client's datagram from a socket read for several loops, while the
    // loop that owns the client had its queue full already.
    LoopBehind,
    // A client message from a listening address of the relay itself.
    OwnAddress,
    // An unauthenticated request whose source has spent its answer budget.
    AnswerBudget,
    Count
};
// Why a request was refused by authentication; the first challenge (a
// request without credentials) is no failure.
enum class AuthFailure : std::uint8_t { MissingAttribute, StaleNonce, BadUsername, BadIntegrity, Count };

// Label values, lower case with underscores.
std::string_view labelOf(EndReason r);
std::string_view labelOf(Drop d);
std::string_view labelOf(AuthFailure f);
// The allocation record's words for an end.
std::string_view describe(EndReason r);

template <class E>
using CounterSet = std::array<Counter, static_cast<std::size_t>(E::Count)>;

template <class E>
Counter& counterAt(CounterSet<E>& set, E e) {
    return set[static_cast<std::size_t>(e)];
}

struct alignas(64) EngineStats {
    Counter allocationsMade;
    CounterSet<EndReason> allocationsEnded;
    Counter datagramsToPeer, bytesToPeer;
    Counter datagramsToClient, bytesToClient;
    CounterSet<Drop> dropped;
    CounterSet<AuthFailure> authFailures;
    Counter peersRefused;
    Counter quotaReached;  // Allocate requests answered 486
    // Requests verified with the previous secret's key (AuthSettings::previous).
    Counter previousSecret;
};

}  // namespace zjo::turn
