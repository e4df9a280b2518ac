/*
 * Counts the processors in the calling thread's affinity mask.
 */
#include "turn/net/sys/processors.hpp"

#include <sched.h>

#include <thread>

namespace zjo::turn::net::sys {

unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // A kernel mask larger than cpu_set_t fails the call and lands here.
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? h : 1;
}

}  // namespace zjo::turn::net::sys
