/*
 * Decides which peers a client may reach, by a fixed filter on address classes and by the
 * operator's allow and deny lists. parsePeerRanges turns a list into masked 32-bit ranges once, so
 * a later check is a mask and a comparison for each range. permissionCallback joins the two
 * filters and refuses a peer when either does. ownAddressCheck stands apart: it tells whether a
 * peer is the relay's own listening address, from a reading it renews as it ages.
 */
#include "relay/peer_policy.hpp"

#include <algorithm>

#include "common/quote.hpp"

namespace zjo::relay {
namespace {

constexpr std::string_view kRangeForms = "a.b.c.d/n, or ::ffff:a.b.c.d/n";

// Prefix 0 needs its own case, since shifting a 32-bit value by 32 is undefined. A prefix of 12
// gives 0xFFF00000.
std::uint32_t prefixMask(std::uint8_t prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); }

std::uint32_t hostOrder(const std::array<std::uint8_t, 4>& b) {
    return IpAddress::v4(b[0], b[1], b[2], b[3]).v4HostOrder();
}

std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

Result<PeerRange> parseRange(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    const std::string_view address = entry.substr(0, slash);
    const auto ip = parseIp(address);
    if (!ip) return fail(quote(entry) + " isn't an IPv4 range (" + std::string(kRangeForms) + ")");
    const auto v4 = ip->v4View();
    if (!v4) return fail(quote(entry) + " is IPv6; peers are IPv4 addresses (" + std::string(kRangeForms) + ")");
    // The mapped form's length counts its 96 leading bits too.
    const int offset = ip->is4() ? 0 : 96;
    int length = 32 + offset;
    if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        // -1 lies below either lower bound, so an empty, overlong or non-digit length fails the
        // same check as one out of range. Three digits at most keep the number from overflowing.
        length = -1;
        if (!digits.empty() && digits.size() <= 3 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            length = 0;
            for (const char c : digits) length = length * 10 + (c - '0');
        }
        if (length < offset || length > 32 + offset)
            return fail(quote(entry) + ": the prefix length must lie within " + std::to_string(offset) + "-" +
                        std::to_string(32 + offset));
    }
    PeerRange r;
    r.prefix = static_cast<std::uint8_t>(length - offset);
    const std::uint32_t address4 = hostOrder(*v4);
    r.first = address4 & prefixMask(r.prefix);
    if (r.first != address4)
        return fail(quote(entry) + " has bits set beyond its prefix length (the range would be " + r.toString() + ")");
    return r;
}

}  // namespace

bool PeerRange::contains(std::uint32_t v4) const { return (v4 & prefixMask(prefix)) == first; }

std::string PeerRange::toString() const { return IpAddress::v4(first).toString() + "/" + std::to_string(prefix); }

Result<std::vector<PeerRange>> parsePeerRanges(std::string_view list) {
    std::vector<PeerRange> out;
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = trimmed(list.substr(0, comma));
        if (entry.empty()) return fail("an empty entry (a comma too many, or nothing between two)");
        auto r = parseRange(entry);
        if (!r) return std::unexpected(r.error());
        out.push_back(*r);
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

bool refusedByRanges(const IpAddress& peer, const PeerRanges& ranges) {
    const auto v4 = peer.v4View();
    // Being inside no range, such a peer is refused as soon as there is an allow range; deny
    // ranges alone let it pass.
    if (!v4) return !ranges.allow.empty();
    const std::uint32_t v = hostOrder(*v4);
    const auto inside = [v](const std::vector<PeerRange>& list) {
        return std::any_of(list.begin(), list.end(), [v](const PeerRange& r) { return r.contains(v); });
    };
    if (inside(ranges.deny)) return true;
    return !ranges.allow.empty() && !inside(ranges.allow);
}

bool blockedPeer(std::span<const std::uint8_t> ip, bool allowPrivate) {
    const std::uint8_t* v4 = nullptr;
    if (ip.size() == 4) {
        v4 = ip.data();
    } else if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
               ip[10] == 0xFF && ip[11] == 0xFF) {
        v4 = ip.data() + 12;
    }
    // True for an IPv4-mapped address too, so each test below must look at v4 first.
    const bool is16 = ip.size() == 16;
    const auto allZero = [&](std::size_t n) {
        return std::all_of(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b == 0; });
    };

    // Loopback: 127.0.0.0/8, ::1.
    if (v4 ? v4[0] == 127 : (is16 && allZero(15) && ip[15] == 1)) return true;
    // Unspecified: 0.0.0.0, ::.
    if (v4 ? (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) : (is16 && allZero(16))) return true;
    // Multicast: 224.0.0.0/4, ff00::/8.
    if (v4 ? (v4[0] & 0xF0) == 0xE0 : (is16 && ip[0] == 0xFF)) return true;
    // Link-local unicast: 169.254.0.0/16, fe80::/10.
    if (v4 ? (v4[0] == 169 && v4[1] == 254) : (is16 && ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80)) return true;
    // allowPrivate lifts only the tests after this line; those before it hold whatever the
    // setting.
    if (allowPrivate) return false;
    // Private: 10/8, 172.16/12, 192.168/16 (RFC 1918); fc00::/7 (RFC 4193).
    if (v4 ? (v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 0x10) || (v4[0] == 192 && v4[1] == 168))
           : (is16 && (ip[0] & 0xFE) == 0xFC))
        return true;
    // Shared address space: 100.64.0.0/10 (RFC 6598); no IPv6 counterpart.
    return v4 != nullptr && v4[0] == 100 && (v4[1] & 0xC0) == 0x40;
}

turn::PermissionCallback permissionCallback(bool allowPrivate, PeerRanges ranges) {
    if (ranges.empty())
        return [allowPrivate](const TransportAddress&, const IpAddress& peer) {
            return !blockedPeer(peer.bytes(), allowPrivate);
        };
    return [allowPrivate, ranges = std::move(ranges)](const TransportAddress&, const IpAddress& peer) {
        return !blockedPeer(peer.bytes(), allowPrivate) && !refusedByRanges(peer, ranges);
    };
}

turn::OwnAddressCheck ownAddressCheck(std::uint16_t listeningPort, std::function<std::vector<IpAddress>()> read,
                                      std::int64_t refreshMs, std::function<std::int64_t()> nowMs) {
    const auto canonical = [](std::vector<IpAddress> v) {
        for (auto& a : v) a = a.canonical();
        return v;
    };
    // The clock is read before the addresses, here and at each refresh, so a slow read makes the
    // reading count as older, not fresher.
    std::int64_t readAt = nowMs();
    return [listeningPort, read, refreshMs, nowMs, canonical, readAt,
            addresses = canonical(read())](const TransportAddress& peer) mutable {
        // The port first: relayed data to other ports costs one comparison.
        if (peer.port != listeningPort) return false;
        // With refreshMs 10000 and a reading at 5000, a check at 14999 uses the old addresses and
        // one at 15000 reads anew.
        if (const std::int64_t now = nowMs(); now - readAt >= refreshMs) {
            addresses = canonical(read());
            readAt = now;
        }
        return std::find(addresses.begin(), addresses.end(), peer.ip.canonical()) != addresses.end();
    };
}

}  // namespace zjo::relay
