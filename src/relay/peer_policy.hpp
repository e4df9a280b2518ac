// Which peers a client may reach through the relay.
#pragma once

#include <cstdint>
#include <span>

#include "turn/engine/engine.hpp"

namespace zjo::relay {

// True when the peer must not be reached: loopback, unspecified, multicast
// and link-local always; private (RFC 1918, fc00::/7) and shared
// (100.64.0.0/10) space unless allowPrivate. `ip` has 4 or 16 bytes; an
// IPv4-mapped address is judged by its IPv4 view.
bool blockedPeer(std::span<const std::uint8_t> ip, bool allowPrivate);

// The engine's permission callback over blockedPeer; the client is not consulted.
turn::PermissionCallback permissionCallback(bool allowPrivate);

}  // namespace zjo::relay
