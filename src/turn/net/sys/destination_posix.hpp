// The IP_PKTINFO control message that carries a datagram's local address:
// where a received one was sent to, where a sent one leaves from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include <asio/ip/address_v4.hpp>

namespace zjo::turn::net::sys {

// Room for that one control message.
struct alignas(cmsghdr) DestinationControl {
    unsigned char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

// Lets a receive into msg take the control message.
inline void expectDestination(msghdr& msg, DestinationControl& room) {
    msg.msg_control = room.bytes;
    msg.msg_controllen = sizeof room.bytes;
}

// After a receive: the machine's address the datagram was sent to, or
// 0.0.0.0 when the socket does not report it.
inline asio::ip::address_v4 destinationOf(msghdr& msg) {
    if (msg.msg_controllen == 0) return {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // The local address the datagram arrived on, which is the one to
        // answer from (ipi_addr may be a broadcast address).
        return asio::ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
    }
    return {};
}

// Before a send: msg leaves from source, when one is given; the route to
// the destination still chooses the interface.
inline void leaveFrom(msghdr& msg, DestinationControl& room, const asio::ip::address_v4& source) {
    if (source.is_unspecified()) {
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        return;
    }
    std::memset(room.bytes, 0, sizeof room.bytes);
    msg.msg_control = room.bytes;
    msg.msg_controllen = sizeof room.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source.to_uint());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

}  // namespace zjo::turn::net::sys
