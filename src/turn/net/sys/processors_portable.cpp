/*
 * Takes the standard library's processor count, turning 0, its unknown, into 1.
 */
#include "turn/net/sys/processors.hpp"

#include <thread>

namespace zjo::turn::net::sys {

unsigned usableProcessors() {
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? h : 1;
}

}  // namespace zjo::turn::net::sys
