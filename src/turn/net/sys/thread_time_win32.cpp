/*
 * Adds up the kernel and user times Windows keeps for the calling thread.
 */
#include "turn/net/sys/thread_time.hpp"

#include <windows.h>

namespace zjo::turn::net::sys {

std::uint64_t threadCpuMicros() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& f) {
        // The high half is widened first, since shifting a 32-bit value by 32 is undefined.
        return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10;  // 100 ns ticks
}

}  // namespace zjo::turn::net::sys
