#include "turn/net/sys/descriptors.hpp"

namespace zjo::turn::net::sys {

// Sockets are kernel handles without a per-process count limit.
std::optional<std::size_t> descriptorLimit() { return std::nullopt; }
std::optional<std::size_t> openDescriptors() { return std::nullopt; }

}  // namespace zjo::turn::net::sys
