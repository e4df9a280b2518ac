// Which peers a client may reach through the relay.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "turn/engine/engine.hpp"

namespace zjo::relay {

// True when the peer must not be reached: loopback, unspecified, multicast
// and link-local always; private (RFC 1918, fc00::/7) and shared
// (100.64.0.0/10) space unless allowPrivate. `ip` has 4 or 16 bytes; an
// IPv4-mapped address is judged by its IPv4 view.
bool blockedPeer(std::span<const std::uint8_t> ip, bool allowPrivate);

// The engine's permission callback over blockedPeer; the client is not consulted.
turn::PermissionCallback permissionCallback(bool allowPrivate);

// The relay's own listening transport addresses: each of `addresses` (the
// public address and the machine's own) with the listening port. Other ports
// of these addresses, the relayed ports among them, are not the relay's own.
turn::OwnAddressCheck ownAddressCheck(std::uint16_t listeningPort, std::vector<IpAddress> addresses);

}  // namespace zjo::relay
