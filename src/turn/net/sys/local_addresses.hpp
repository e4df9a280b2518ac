// The IPv4 addresses of this machine's interfaces, which a socket bound to
// 0.0.0.0 receives on.
#pragma once

#include <vector>

#include "common/address.hpp"

namespace zjo::turn::net::sys {

// Every IPv4 address of every interface, loopback included; empty when the
// system cannot tell.
std::vector<IpAddress> localIpv4Addresses();

}  // namespace zjo::turn::net::sys
