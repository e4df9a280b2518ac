/*
 * Fetches the adapter list into one buffer, growing it as asked, then collects each adapter's IPv4
 * unicast addresses in host byte order.
 */
#include "turn/net/sys/local_addresses.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

namespace zjo::turn::net::sys {

std::vector<IpAddress> localIpv4Addresses() {
    std::vector<IpAddress> out;
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the calls: ask again with the size reported.
    for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        // On overflow this writes the needed size into size, which the next pass allocates.
        r = GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                 &size);
    }
    // Four overflows in a row also end here, with an empty result.
    if (r != NO_ERROR) return out;
    // The nodes and the addresses they point to lie inside buffer, which must stay alive and
    // unresized during the walk.
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            sockaddr_in sin{};
            std::memcpy(&sin, sa, sizeof sin);
            out.push_back(IpAddress::v4(ntohl(sin.sin_addr.s_addr)));
        }
    }
    return out;
}

}  // namespace zjo::turn::net::sys
