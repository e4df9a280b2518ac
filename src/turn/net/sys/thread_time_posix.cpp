/*
 * Reads the processor clock of the calling thread.
 */
#include "turn/net/sys/thread_time.hpp"

#include <time.h>

namespace zjo::turn::net::sys {

std::uint64_t threadCpuMicros() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    // 2 s and 5,500 ns give 2,000,005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace zjo::turn::net::sys
