// The IP_PKTINFO control message that carries a datagram's local address on
// Windows: where a received one was sent to (WSARecvMsg), where a sent one
// leaves from (WSASendMsg).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cstring>

#include <asio/ip/address_v4.hpp>

namespace zjo::turn::net::sys {

struct alignas(WSACMSGHDR) DestinationControl {
    char bytes[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
};

// WSARecvMsg is reached through the provider; the same for every socket of
// the process, taken from the first socket that asks. Null where refused.
inline LPFN_WSARECVMSG receiveMessage(SOCKET s) {
    static const LPFN_WSARECVMSG fn = [s] {
        LPFN_WSARECVMSG found = nullptr;
        GUID id = WSAID_WSARECVMSG;
        DWORD got = 0;
        if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found, &got, nullptr,
                       nullptr) != 0)
            return LPFN_WSARECVMSG{nullptr};
        return found;
    }();
    return fn;
}

inline void expectDestination(WSAMSG& msg, DestinationControl& room) {
    std::memset(room.bytes, 0, sizeof room.bytes);
    msg.Control.buf = room.bytes;
    msg.Control.len = sizeof room.bytes;
}

// After a receive: the machine's address the datagram was sent to, or 0.0.0.0.
inline asio::ip::address_v4 destinationOf(const WSAMSG& msg) {
    if (msg.Control.buf == nullptr || msg.Control.len < sizeof(WSACMSGHDR)) return {};
    WSAMSG m = msg;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c != nullptr && c->cmsg_len != 0; c = WSA_CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
        return asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
    }
    return {};
}

// Before a send: msg leaves from source, when one is given.
inline void leaveFrom(WSAMSG& msg, DestinationControl& room, const asio::ip::address_v4& source) {
    if (source.is_unspecified()) {
        msg.Control.buf = nullptr;
        msg.Control.len = 0;
        return;
    }
    std::memset(room.bytes, 0, sizeof room.bytes);
    msg.Control.buf = room.bytes;
    msg.Control.len = sizeof room.bytes;
    WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info{};
    info.ipi_addr.s_addr = htonl(source.to_uint());
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
}

}  // namespace zjo::turn::net::sys
