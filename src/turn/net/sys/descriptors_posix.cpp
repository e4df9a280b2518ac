/*
 * Asks getrlimit for the soft limit and counts the entries of /proc/self/fd for the descriptors in
 * use.
 */
#include "turn/net/sys/descriptors.hpp"

#include <sys/resource.h>

#include <filesystem>
#include <system_error>

namespace zjo::turn::net::sys {

std::optional<std::size_t> descriptorLimit() {
    rlimit r{};
    // An unlimited process is reported like a failed query, as having no known limit.
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(r.rlim_cur);
}

std::optional<std::size_t> openDescriptors() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    // Systems without /proc end here.
    if (ec) return std::nullopt;
    std::size_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        ++n;
    }
    // The iterator's own descriptor is among those counted.
    return n > 0 ? n - 1 : 0;
}

}  // namespace zjo::turn::net::sys
