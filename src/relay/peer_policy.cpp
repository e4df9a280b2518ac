#include "relay/peer_policy.hpp"

#include <algorithm>

namespace zjo::relay {

bool blockedPeer(std::span<const std::uint8_t> ip, bool allowPrivate) {
    const std::uint8_t* v4 = nullptr;
    if (ip.size() == 4) {
        v4 = ip.data();
    } else if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
               ip[10] == 0xFF && ip[11] == 0xFF) {
        v4 = ip.data() + 12;
    }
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
    if (allowPrivate) return false;
    // Private: 10/8, 172.16/12, 192.168/16 (RFC 1918); fc00::/7 (RFC 4193).
    if (v4 ? (v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 0x10) || (v4[0] == 192 && v4[1] == 168))
           : (is16 && (ip[0] & 0xFE) == 0xFC))
        return true;
    // Shared address space: 100.64.0.0/10 (RFC 6598); no IPv6 counterpart.
    return v4 != nullptr && v4[0] == 100 && (v4[1] & 0xC0) == 0x40;
}

turn::PermissionCallback permissionCallback(bool allowPrivate) {
    return [allowPrivate](const TransportAddress&, const IpAddress& peer) {
        return !blockedPeer(peer.bytes(), allowPrivate);
    };
}

turn::OwnAddressCheck ownAddressCheck(std::uint16_t listeningPort, std::function<std::vector<IpAddress>()> read,
                                      std::int64_t refreshMs, std::function<std::int64_t()> nowMs) {
    const auto canonical = [](std::vector<IpAddress> v) {
        for (auto& a : v) a = a.canonical();
        return v;
    };
    std::int64_t readAt = nowMs();
    return [listeningPort, read, refreshMs, nowMs, canonical, readAt,
            addresses = canonical(read())](const TransportAddress& peer) mutable {
        // The port first: relayed data to other ports costs one comparison.
        if (peer.port != listeningPort) return false;
        if (const std::int64_t now = nowMs(); now - readAt >= refreshMs) {
            addresses = canonical(read());
            readAt = now;
        }
        return std::find(addresses.begin(), addresses.end(), peer.ip.canonical()) != addresses.end();
    };
}

}  // namespace zjo::relay
