/*
 * Offers no ring: open() returns null, which callers must check.
 */
#include "turn/net/sys/send_ring.hpp"

namespace zjo::turn::net::sys {

std::unique_ptr<SendRing> SendRing::open() { return nullptr; }

}  // namespace zjo::turn::net::sys
