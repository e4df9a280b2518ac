// The processor time the calling thread has used, for the loops' busy figure.
#pragma once

#include <cstdint>

namespace zjo::turn::net::sys {

// Microseconds of processor time (user and system) of the calling thread; 0 when the system cannot tell.
std::uint64_t threadCpuMicros();

}  // namespace zjo::turn::net::sys
