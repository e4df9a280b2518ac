/*
 * Moves data through an allocation both ways. A client's datagram finds its allocation by 5-tuple
 * and its peer by a named address that needs a permission, or by a channel number; it is then
 * counted and forwarded on the relay socket. On the way back a channel bound to the peer is
 * preferred, and without one a permission is needed. A refused datagram is counted as a drop and
 * logged, and its sender gets no answer.
 */
#include "turn/engine/engine.hpp"

#include <cstring>
#include <string>

#include "common/endian.hpp"
#include "turn/codec/channel_data.hpp"

// The data path both ways: Send indications and ChannelData from clients
// to peers, and peers' datagrams to clients as ChannelData or Data
// indications, written in place in front of the data.
namespace zjo::turn {

void Engine::sendIndication(const FiveTuple& t, const MessageView& m) {
    Allocation* a = find(t);
    if (a == nullptr) {
        drop(Drop::NoAllocation);
        return failedDatagram("failed to handle", m, t.client, [&] { return noAllocationCause(t); });
    }
    const auto malformed = [&](std::string_view cause) {
        drop(Drop::Malformed);
        failedDatagram("failed to handle", m, t.client, cause);
    };
    const auto data = m.find(Attr::Data);
    if (!data) return malformed("attribute not found");
    const auto peerAttr = m.find(Attr::XorPeerAddress);
    if (!peerAttr) return malformed("attribute not found");
    // The transaction ID is needed because an IPv6 address is XORed with it as well as with the
    // magic cookie.
    const auto peer = decodeXorAddress(peerAttr->value, m.transactionId());
    if (!peer) return malformed(describe(peer.error()));
    // Permissions are installed under the canonical IP, so the lookup has to use the same form.
    const TransportAddress p{peer->ip.canonical(), peer->port};
    if (!a->hasPermissionCanonical(p.ip)) {
        drop(Drop::NoPermission);
        return failedDatagram("failed to handle", m, t.client,
                              "unable to handle send-indication, no permission added: " + p.toString());
    }
    // A permission is for an IP address, any port: the relay's own listening
    // ports on it stay out of reach.
    if (ownAddress(p)) {
        drop(Drop::NoPermission);
        return failedDatagram("failed to handle", m, t.client,
                              "unable to handle send-indication, peer is a listening address of this relay: " +
                                  p.toString());
    }
    // Counted before the send, so the totals include datagrams whose forwarding then fails.
    countToPeer(*a, data->value.size());
    if (auto sent = a->relay().forward(p, data->value, Traffic::SendToPeer, t.client); !sent)
        reportSendFailure(diagnostics(), Traffic::SendToPeer, t.client, sent.error());
}

void Engine::handleChannelData(const FiveTuple& t, std::uint16_t number, std::span<const std::uint8_t> data) {
    // The cause is built with the line, and only when the line is.
    const auto fail = [&](const auto& cause) {
        diagnostics().error([&] {
            return "Failed to handle datagram: unable to handle ChannelData from " + t.client.toString() + ": " +
                   cause();
        });
    };
    Allocation* a = find(t);
    if (a == nullptr) {
        drop(Drop::NoAllocation);
        return fail([&] { return noAllocationCause(t); });
    }
    // The peer comes from the binding, which channelBind() made only after judge() allowed it, so
    // no address check is repeated here.
    const TransportAddress* peer = a->channelPeer(number);
    if (peer == nullptr) {
        drop(Drop::NoChannel);
        return fail([&] { return "no such channel bind " + hexNumber(number); });
    }
    countToPeer(*a, data.size());
    if (auto sent = a->relay().forward(*peer, data, Traffic::ChannelDataToPeer, t.client); !sent)
        reportSendFailure(diagnostics(), Traffic::ChannelDataToPeer, t.client, sent.error());
}

// The payload must start at kPeerHeadroom, with room after it for padding to a multiple of 4.
// Headers are written backwards from that point, so the payload itself never moves.
void Engine::onPeer(Allocation& a, const TransportAddress& from, std::span<std::uint8_t> buffer, std::size_t length) {
    const TransportAddress peer{from.ip.canonical(), from.port};
    const std::size_t padded = pad4(length);
    // For 5 bytes of data padded is 8, and the 3 bytes after the data are cleared so that whatever
    // the buffer held there is not sent.
    std::memset(buffer.data() + kPeerHeadroom + length, 0, padded - length);
    if (const auto ch = a.channelForCanonical(peer)) {
        // The frame starts one ChannelData header before the payload, so the header ends exactly
        // where the data begins.
        const auto frame = buffer.subspan(kPeerHeadroom - kChannelDataHeaderSize, channelDataSize(length));
        writeChannelDataHeader(frame, *ch, length);
        countToClient(a, length);
        if (auto sent = a.link().forward(frame, Traffic::ChannelDataToClient, peer); !sent)
            reportSendFailure(diagnostics(), Traffic::ChannelDataToClient, peer, sent.error());
        return;
    }
    if (!a.hasPermissionCanonical(peer.ip)) {
        drop(Drop::NoPermission);
        diagnostics().info([&] {
            return "No Permission or Channel exists for " + peer.toString() + " on allocation " +
                   a.relayed().toString();
        });
        return;
    }
    // Nothing from the relay's own listener reaches a client as a peer's data.
    if (ownAddress(peer)) {
        drop(Drop::NoPermission);
        diagnostics().info([&] {
            return "Datagram from " + peer.toString() + ", a listening address of this relay, dropped on allocation " +
                   a.relayed().toString();
        });
        return;
    }
    TransactionId tid;
    // Each Data indication gets a fresh random transaction ID; if the random source fails, the
    // datagram is not sent.
    if (auto r = random_.fill(tid); !r)
        return reportSendFailure(diagnostics(), Traffic::DataIndicationToClient, peer, r.error());
    const std::size_t header = dataIndicationHeaderSize(peer);
    const auto frame = buffer.subspan(kPeerHeadroom - header, header + padded);
    // The header is given the unpadded length while the frame includes the padding: 5 bytes of
    // data are announced as 5 but occupy 8.
    writeDataIndicationHeader(frame, tid, peer, length);
    countToClient(a, length);
    if (auto sent = a.link().forward(frame, Traffic::DataIndicationToClient, peer); !sent)
        reportSendFailure(diagnostics(), Traffic::DataIndicationToClient, peer, sent.error());
}

}  // namespace zjo::turn
