// Which peers a client may reach through the relay.
#pragma once

#include <cstdint>
#include <functional>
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

// The relay's own listening transport addresses: each address that `read`
// gives (the public address and the machine's own) with the listening port.
// Other ports of these addresses, the relayed ports among them, are not the
// relay's own. The addresses change while the relay runs (a new lease, a VPN
// coming up): `read` is asked again by a check of the listening port that
// comes `refreshMs` or more after the last reading, by the time `nowMs`
// tells. Each copy of the check keeps its own reading, so it takes no lock:
// every engine has its copy, used on its loop's thread only.
// How old the relay's reading of its own addresses may be when a peer on its
// listening port is checked against them.
inline constexpr std::int64_t kOwnAddressesRefreshMs = 10'000;

turn::OwnAddressCheck ownAddressCheck(std::uint16_t listeningPort, std::function<std::vector<IpAddress>()> read,
                                      std::int64_t refreshMs, std::function<std::int64_t()> nowMs);

}  // namespace zjo::relay
