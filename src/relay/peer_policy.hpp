// Which peers a client may reach through the relay.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "turn/engine/engine.hpp"

namespace zjo::relay {

// True when the peer must not be reached: loopback, unspecified, multicast
// and link-local always; private (RFC 1918, fc00::/7) and shared
// (100.64.0.0/10) space unless allowPrivate. `ip` has 4 or 16 bytes; an
// IPv4-mapped address is judged by its IPv4 view.
bool blockedPeer(std::span<const std::uint8_t> ip, bool allowPrivate);

// One IPv4 range of peers, a.b.c.d/n: its first address (host order, no
// bits set beyond the prefix) and its prefix length, 0 to 32.
struct PeerRange {
    std::uint32_t first = 0;
    std::uint8_t prefix = 32;
    bool contains(std::uint32_t v4) const;
    std::string toString() const;
    friend bool operator==(const PeerRange&, const PeerRange&) = default;
};

// The operator's list: entries separated by commas, blanks around each
// ignored; an entry is a.b.c.d/n (n from 0 to 32) or its IPv4-mapped form
// ::ffff:a.b.c.d/n (n from 96 to 128), and an address without a length is
// that one address. Refused, with the entry in the text: an empty entry,
// anything but an IPv4 or IPv4-mapped range, a length out of its bounds, an
// address with bits set beyond its length (a mistyped range).
[[nodiscard]] Result<std::vector<PeerRange>> parsePeerRanges(std::string_view list);

// The operator's ranges over the fixed filter (ZJO_RELAY_PEER_ALLOW and
// _DENY): a peer inside a deny range is refused; with allow ranges, so is a
// peer inside none of them. Deny wins where they overlap. A peer is judged by
// its IPv4 view; one without (IPv6) is inside no range.
struct PeerRanges {
    std::vector<PeerRange> allow, deny;
    bool empty() const { return allow.empty() && deny.empty(); }
};
bool refusedByRanges(const IpAddress& peer, const PeerRanges& ranges);

// The engine's permission callback: blockedPeer first, whose refusals always
// apply, then the operator's ranges. The engine asks it once for each peer
// of a CreatePermission or ChannelBind, never for a relayed datagram. The
// client is not consulted.
turn::PermissionCallback permissionCallback(bool allowPrivate, PeerRanges ranges = {});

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
