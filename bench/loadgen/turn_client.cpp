/*
 * Turns the steps of a TURN handshake into signed byte vectors, and received bytes back into plain
 * values. Each request function fills a MessageBuilder and ends in signAndTake, which puts the
 * signature after all other attributes. Data take a separate path: a frame template is built once,
 * writeStamp marks the payload in a copy of it, and payloadOf followed by readStamp recovers the
 * mark from an echo. No state is kept between calls, so the caller holds the credentials, the
 * nonce and the transaction ids.
 */
#include "bench/loadgen/turn_client.hpp"

#include <cstring>

#include "common/endian.hpp"
#include "turn/codec/channel_data.hpp"

namespace zjo::bench {

using turn::Attr;
using turn::Class;
using turn::MessageBuilder;
using turn::Method;

namespace {

constexpr std::uint32_t kUdpTransport = 17u << 24;  // REQUESTED-TRANSPORT, RFC 8656 §18.7

// Dereferences `creds`, so the caller must have credentials; allocateRequest, whose first call has
// none, tests for that before coming here.
void addAuth(MessageBuilder& b, const Auth& auth) {
    b.addText(Attr::Username, auth.creds->username);
    b.addText(Attr::Realm, auth.creds->realm);
    b.addText(Attr::Nonce, auth.nonce);
}

// MESSAGE-INTEGRITY covers the attributes before it, so nothing may be added after this call.
// Taking the bytes moves them out and leaves the builder spent.
std::vector<std::uint8_t> signAndTake(MessageBuilder& b, const Auth& auth) {
    if (auth.creds) b.addMessageIntegrity(auth.creds->key);
    return std::move(b).take();
}

}  // namespace

Credentials timeLimited(std::string_view secret, std::string_view realm, std::int64_t expiry, std::string_view user) {
    Credentials c;
    c.username = std::to_string(expiry);
    // Expiry 1700000000 with user "bench" gives "1700000000:bench"; an empty user leaves the bare
    // number without a colon.
    if (!user.empty()) c.username.append(":").append(user);
    c.realm = std::string(realm);
    const auto digest = crypto::hmacSha1(crypto::bytesOf(secret), crypto::bytesOf(c.username));
    const std::string password = crypto::base64(digest);
    const std::string material = c.username + ":" + c.realm + ":" + password;
    c.key = crypto::md5(crypto::bytesOf(material));
    return c;
}

std::vector<std::uint8_t> allocateRequest(const turn::TransactionId& tid, const Auth& auth) {
    MessageBuilder b(Method::Allocate, Class::Request, tid);
    b.addUint32(Attr::RequestedTransport, kUdpTransport);
    if (auth.creds) addAuth(b, auth);
    return signAndTake(b, auth);
}

std::vector<std::uint8_t> createPermissionRequest(const turn::TransactionId& tid, const TransportAddress& peer,
                                                  const Auth& auth) {
    MessageBuilder b(Method::CreatePermission, Class::Request, tid);
    b.addXorAddress(Attr::XorPeerAddress, peer);
    addAuth(b, auth);
    return signAndTake(b, auth);
}

std::vector<std::uint8_t> channelBindRequest(const turn::TransactionId& tid, std::uint16_t channel,
                                             const TransportAddress& peer, const Auth& auth) {
    MessageBuilder b(Method::ChannelBind, Class::Request, tid);
    // The channel number fills the upper 16 bits and the lower 16 stay zero: 0x4000 becomes
    // 0x40000000.
    b.addUint32(Attr::ChannelNumber, std::uint32_t{channel} << 16);
    b.addXorAddress(Attr::XorPeerAddress, peer);
    addAuth(b, auth);
    return signAndTake(b, auth);
}

std::vector<std::uint8_t> refreshRequest(const turn::TransactionId& tid, std::uint32_t lifetime, const Auth& auth) {
    MessageBuilder b(Method::Refresh, Class::Request, tid);
    b.addUint32(Attr::Lifetime, lifetime);
    addAuth(b, auth);
    return signAndTake(b, auth);
}

// Missing attributes leave the defaults: code 0, empty strings, no relayed address. With an empty
// key `integrityOk` stays false, so false can also mean that nothing was checked.
Answer readAnswer(const turn::MessageView& m, std::span<const std::uint8_t> key) {
    Answer a;
    a.success = m.cls() == Class::SuccessResponse;
    if (const auto ec = m.find(Attr::ErrorCode)) a.code = turn::decodeErrorCode(ec->value).value_or(0);
    auto text = [&](Attr t) {
        const auto at = m.find(t);
        return at ? std::string(reinterpret_cast<const char*>(at->value.data()), at->value.size()) : std::string();
    };
    a.nonce = text(Attr::Nonce);
    a.realm = text(Attr::Realm);
    if (const auto r = m.find(Attr::XorRelayedAddress)) {
        if (const auto addr = turn::decodeXorAddress(r->value, m.transactionId())) a.relayed = *addr;
    }
    if (!key.empty()) a.integrityOk = turn::checkMessageIntegrity(m, key);
    return a;
}

// The header carries the unpadded length: 101 payload bytes make a frame of 4 + 101 + 3 = 108
// bytes whose length field says 101.
FrameTemplate channelDataFrame(std::uint16_t channel, std::size_t payloadSize) {
    FrameTemplate t;
    t.bytes.assign(turn::channelDataSize(payloadSize), 0);
    turn::writeChannelDataHeader(t.bytes, channel, payloadSize);
    t.payloadAt = turn::kChannelDataHeaderSize;
    return t;
}

// With an IPv4 peer the payload starts at 20 + 4 + 8 + 4 = 36. An attribute added before DATA
// would shift it and must enter the sum.
FrameTemplate sendIndicationFrame(const turn::TransactionId& tid, const TransportAddress& peer,
                                  std::size_t payloadSize) {
    MessageBuilder b(Method::Send, Class::Indication, tid);
    b.addXorAddress(Attr::XorPeerAddress, peer);
    const std::vector<std::uint8_t> zeros(payloadSize, 0);
    b.add(Attr::Data, zeros);
    FrameTemplate t;
    t.bytes = std::move(b).take();
    // DATA is the last attribute: its value starts after its 4-byte header.
    t.payloadAt = turn::kHeaderSize + 4 + turn::xorAddressSize(peer) + 4;
    return t;
}

// The result points into `message` and is good only while that buffer is unchanged.
std::optional<std::span<const std::uint8_t>> payloadOf(std::span<const std::uint8_t> message) {
    if (const auto cd = turn::parseChannelData(message)) return cd->data;
    const auto m = turn::MessageView::parse(message);
    if (!m || !m->is(Method::Data, Class::Indication)) return std::nullopt;
    const auto data = m->find(Attr::Data);
    if (!data) return std::nullopt;
    return data->value;
}

// The payload must hold at least kStampSize bytes; nothing here checks it. readStamp must use the
// same offsets.
void writeStamp(std::span<std::uint8_t> payload, const Stamp& s) {
    store64(payload, 0, s.sentNs);
    store32(payload, 8, s.client);
    store32(payload, 12, s.seq);
}

std::optional<Stamp> readStamp(std::span<const std::uint8_t> payload) {
    if (payload.size() < kStampSize) return std::nullopt;
    return Stamp{load64(payload, 0), load32(payload, 8), load32(payload, 12)};
}

// Bytes 4 to 7 take the address and 8 to 9 the port. Four address bytes are copied, so the peer
// must be IPv4.
std::vector<std::uint8_t> forwardSetup(const TransportAddress& peer) {
    std::vector<std::uint8_t> m{'Z', 'J', 'O', 'F', 0, 0, 0, 0, 0, 0};
    const auto ip = peer.ip.bytes();
    std::memcpy(m.data() + 4, ip.data(), 4);
    store16(m, 8, peer.port);
    return m;
}

// The length is compared first, so memcmp cannot read past a short message, and a longer one
// starting with the same letters is no ack.
bool isForwardAck(std::span<const std::uint8_t> message) {
    return message.size() == 4 && std::memcmp(message.data(), "ZJOK", 4) == 0;
}

}  // namespace zjo::bench
