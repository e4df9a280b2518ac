#include "turn/net/internal/socket_count.hpp"

#include <atomic>

namespace zjo::turn::net {
namespace {

std::atomic<std::size_t> openSockets{0};

}  // namespace

void noteSocketOpened() { openSockets.fetch_add(1, std::memory_order_relaxed); }
void noteSocketClosed() { openSockets.fetch_sub(1, std::memory_order_relaxed); }
std::size_t socketsOpen() { return openSockets.load(std::memory_order_relaxed); }

}  // namespace zjo::turn::net
