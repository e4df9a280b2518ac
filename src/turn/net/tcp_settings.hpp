// The limits of the TCP side and the budget of queued bytes that the
// connections of all loops draw on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// What the connections of all loops share: the settings and the count of
// bytes queued, against the total cap.
class TcpShared {
public:
    explicit TcpShared(const TcpSettings& s) : settings(s) {}
    const TcpSettings settings;

    // Takes n bytes of the total unless that would pass the cap.
    bool tryCharge(std::size_t n) {
        if (queued_.fetch_add(n, std::memory_order_relaxed) + n <= settings.totalQueue) return true;
        queued_.fetch_sub(n, std::memory_order_relaxed);
        return false;
    }
    void charge(std::size_t n) { queued_.fetch_add(n, std::memory_order_relaxed); }
    void release(std::size_t n) { queued_.fetch_sub(n, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> queued_{0};
};

}  // namespace zjo::turn::net
