/*
 * Walks the list from getifaddrs and keeps its IPv4 entries in host byte order.
 */
#include "turn/net/sys/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zjo::turn::net::sys {

std::vector<IpAddress> localIpv4Addresses() {
    std::vector<IpAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come first.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in sin{};
        std::memcpy(&sin, i->ifa_addr, sizeof sin);
        out.push_back(IpAddress::v4(ntohl(sin.sin_addr.s_addr)));
    }
    // The entries belong to the list, hence the copies above.
    freeifaddrs(list);
    return out;
}

}  // namespace zjo::turn::net::sys
