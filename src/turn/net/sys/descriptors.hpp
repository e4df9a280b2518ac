// How many descriptors this process may hold and holds now, where the system
// has such a limit (POSIX); Windows sockets have none, so nothing is known there.
#pragma once

#include <cstddef>
#include <optional>

namespace zjo::turn::net::sys {

// The process's (soft) limit on open descriptors, if it has one.
std::optional<std::size_t> descriptorLimit();
// The descriptors open right now, where the system can tell cheaply enough
// to ask once at start.
std::optional<std::size_t> openDescriptors();

}  // namespace zjo::turn::net::sys
