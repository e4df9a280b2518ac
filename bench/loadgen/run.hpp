// What every thread of one load-generator run shares: the clock, the stop
// flag and the traffic start, the measurement window, and the batch sizes.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "bench/loadgen/options.hpp"
#include "common/address.hpp"

namespace zjo::bench {

inline constexpr std::int64_t kMs = 1'000'000;
inline constexpr std::int64_t kSec = 1'000'000'000;
inline constexpr std::size_t kBatch = 64;   // datagrams per recvmmsg / sendmmsg
inline constexpr std::size_t kSlot = 2048;  // room for one datagram

inline std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * kSec + ts.tv_nsec;
}

inline double threadCpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline void sleepUntil(std::int64_t t) {
    for (std::int64_t n = nowNs(); n < t; n = nowNs()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(t - n, 10 * kMs)));
    }
}

inline sockaddr_in toSockaddr(const TransportAddress& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    std::memcpy(&s.sin_addr, a.ip.bytes().data(), 4);
    return s;
}

// What the main thread and the worker threads share.
struct Shared {
    std::atomic<int> setupDone{0};
    std::atomic<std::uint64_t> totalReady{0};
    std::atomic<std::int64_t> trafficStart{0};  // 0 until the traffic phase is set
    std::atomic<bool> stop{false};
};

// The measurement window, as every thread computes it from the traffic start.
struct Window {
    std::int64_t start = 0, measureStart = 0, measureEnd = 0, drainEnd = 0;
    static Window from(const Options& o, std::int64_t t0) {
        Window w;
        w.start = t0;
        w.measureStart = t0 + static_cast<std::int64_t>(o.warmup * 1e9);
        w.measureEnd = w.measureStart + static_cast<std::int64_t>(o.duration * 1e9);
        w.drainEnd = w.measureEnd + 300 * kMs;
        return w;
    }
};

// CPU time of one thread within the measurement window.
class WindowCpu {
public:
    void tick(const Window& w, std::int64_t now) {
        if (!started_ && now >= w.measureStart) started_ = true, begin_ = threadCpuSeconds(RUSAGE_THREAD);
        if (started_ && !ended_ && now >= w.measureEnd) ended_ = true, end_ = threadCpuSeconds(RUSAGE_THREAD);
    }
    double seconds() const { return ended_ ? end_ - begin_ : 0; }

private:
    bool started_ = false, ended_ = false;
    double begin_ = 0, end_ = 0;
};

}  // namespace zjo::bench
