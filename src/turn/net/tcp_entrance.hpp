// The TCP side of the entrances: one listener that accepts connections and
// hands them to the loops in turn, and per loop the connections with the
// engine that serves them. What the relay holds for clients that do not read
// is bounded three ways: the kernel's buffers of each connection (small ones
// until its first allocation), the bytes the relay queues per connection and
// for all of them together, and the time a connection may go without taking
// any of its data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "common/error.hpp"
#include "turn/net/internal/entrance.hpp"
#include "turn/net/loop.hpp"

namespace zjo::turn::net {

struct TcpSettings {
    // Kernel send and receive buffer of each connection once it has an
    // allocation (the system doubles it for its bookkeeping): about 50
    // Mbit/s over a 50 ms round trip.
    std::size_t socketBuffer = 256 * 1024;
    // The same before: a connection that has not allocated carries requests
    // and their answers only, and a stranger's thousands of them hold little
    // kernel memory.
    std::size_t unallocatedBuffer = 8 * 1024;
    // Bytes the relay queues for one connection beyond the kernel's buffer;
    // it stops reading the connection once half of it is used.
    std::size_t connectionQueue = 64 * 1024;
    // Bytes queued for all connections of the process together.
    std::size_t totalQueue = 32 * 1024 * 1024;
    // A connection without an allocation is closed after this long.
    std::int64_t idleMs = 30'000;
    // A connection with bytes queued that takes none of them for this long is closed.
    std::int64_t stallMs = 15'000;
};

// The time rules of a connection, pure so that they can be checked alone.
// Overdue at nowMs: without an allocation since withoutAllocationSinceMs for
// idleMs or more, or waiting on the client (bytes queued, or bytes that found
// no room) with no progress since lastProgressMs for stallMs or more.
bool overdueAt(const TcpSettings& s, std::int64_t withoutAllocationSinceMs, bool waitingOnClient,
               std::int64_t lastProgressMs, std::int64_t nowMs);
// How often the connections are checked: a quarter of the shorter limit,
// 20 ms to 1 s, so a connection goes at most that much late.
std::int64_t sweepPeriodMs(const TcpSettings& s);

// What the connections of all loops share: the settings and the count of
// bytes queued, against the total cap.
class TcpShared {
public:
    explicit TcpShared(const TcpSettings& s) : settings(s) {}
    const TcpSettings settings;

    // Takes n bytes of the total unless that would pass the cap.
    bool tryCharge(std::size_t n);
    void charge(std::size_t n) { queued_.fetch_add(n, std::memory_order_relaxed); }
    void release(std::size_t n) { queued_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> queued_{0};
};

class TcpConnection;

// The TCP connections of one loop and the engine that serves them. A
// connection handles at most kFramesPerPass frames, or kBytesPerPass bytes
// of them, in one pass of its loop (where the loop's watch leads it, a
// pass is its run of handlers and then its look at the watched sockets;
// elsewhere, its share since it last waited); then it goes on in the next
// pass, after the loop's other sockets, so that one stranger's stream of
// small frames costs the loop's other clients a bounded delay.
class TcpEntrance final : public Entrance {
public:
    static constexpr std::size_t kFramesPerPass = 64;
    static constexpr std::size_t kBytesPerPass = 16 * 1024;

    TcpEntrance(Loop& loop, const EngineSettings& settings, PortChooserFn chooser, std::shared_ptr<TcpShared> shared);
    ~TcpEntrance() override;

    // Serves a connection accepted for this loop; called on this loop's thread.
    void adopt(asio::ip::tcp::socket socket);
    // Closes every connection and ends every allocation.
    void close();

    void forget(const std::shared_ptr<TcpConnection>& c);
    std::size_t connectionCount() const { return connections_.size(); }
    // The kernel's receive and send buffer sizes of each connection, as the
    // system reports them; on the loop's thread.
    struct Buffers {
        std::size_t receive = 0, send = 0;
    };
    std::vector<Buffers> socketBuffers() const;
    TcpShared& shared() { return *shared_; }
    const std::shared_ptr<TcpShared>& sharedState() const { return shared_; }

private:
    // Closes connections idle without an allocation and connections that stall.
    void sweep();

    std::shared_ptr<TcpShared> shared_;
    std::unordered_set<std::shared_ptr<TcpConnection>> connections_;
    asio::steady_timer sweeper_;
    bool sweeping_ = false;
    bool closed_ = false;
};

// Accepts connections and hands each to the next loop's TCP entrance. Where
// the process has a descriptor limit, it stops accepting while fewer than a
// reserve of descriptors would stay free, so that relayed sockets and UDP
// clients still get theirs; connections wait in the kernel's backlog meanwhile.
class TcpListener {
public:
    TcpListener(asio::ip::tcp::acceptor acceptor, std::vector<TcpEntrance*> entrances);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    void start();
    // Closes the listening socket; the TCP entrances are closed by their owner.
    Status close();

    // Descriptors kept free of TCP connections for a limit of `limit`.
    static std::size_t reserveFor(std::size_t limit);

private:
    // The acceptor and its backoff timer, held by every handler in flight:
    // closing the acceptor is what stops them.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zjo::turn::net
