/*
 * Derives TURN credentials from a shared secret, builds and signs requests with them, and reads
 * attributes back out of answers. A Request gathers attributes in a MessageBuilder through chained
 * calls; signing works on a copy of its bytes, so one Request can be signed again with a new nonce
 * or key. The readers take a parsed view, which a Message provides together with the bytes behind
 * it.
 */
#include "support/turn_client.hpp"

#include <gtest/gtest.h>

#include "common/endian.hpp"
#include "crypto/crypto.hpp"
#include "turn/codec/channel_data.hpp"

namespace zjo::test {

using turn::Attr;

Credentials credentials(std::string_view secret, std::string_view username, std::string_view realm) {
    Credentials c;
    c.username = username;
    c.realm = realm;
    // The Base64 text, not the raw 20-byte digest, is the password, and that text goes into the
    // MD5 below.
    c.password = crypto::base64(crypto::hmacSha1(crypto::bytesOf(secret), crypto::bytesOf(username)));
    const std::string material = c.username + ":" + c.realm + ":" + c.password;
    c.key = crypto::md5(crypto::bytesOf(material));
    return c;
}

turn::TransactionId tid(std::uint32_t seed) {
    turn::TransactionId t{};
    store32(t, 0, 0x7e57c0de);
    store32(t, 4, seed);
    // Seed 1 gives 7e57c0de 00000001 fffffffe; the seed stands whole in the middle word, so two
    // seeds cannot share an ID.
    store32(t, 8, ~seed);
    return t;
}

Request::Request(turn::Method method, std::uint32_t seed, turn::Class cls)
    : Request(static_cast<std::uint16_t>(method), cls, seed) {}

Request::Request(std::uint16_t method, turn::Class cls, std::uint32_t seed) : tid_(tid(seed)), b_(method, cls, tid_) {}

Request& Request::add(Attr type, std::span<const std::uint8_t> v) {
    b_.add(type, v);
    return *this;
}
Request& Request::add(Attr type, std::string_view v) {
    b_.addText(type, v);
    return *this;
}
Request& Request::transport(std::uint8_t protocol) {
    const std::uint8_t v[4] = {protocol, 0, 0, 0};
    return add(Attr::RequestedTransport, v);
}
Request& Request::lifetime(std::uint32_t seconds) {
    b_.addUint32(Attr::Lifetime, seconds);
    return *this;
}
Request& Request::peer(const TransportAddress& p) {
    b_.addXorAddress(Attr::XorPeerAddress, p);
    return *this;
}
Request& Request::channel(std::uint16_t number) {
    // The number fills the first two bytes of the value and two reserved zero bytes follow: 0x4001
    // goes out as 40 01 00 00.
    b_.addUint32(Attr::ChannelNumber, std::uint32_t{number} << 16);
    return *this;
}
Request& Request::data(std::span<const std::uint8_t> bytes) { return add(Attr::Data, bytes); }

Bytes Request::bytes() const { return Bytes(b_.bytes().begin(), b_.bytes().end()); }

Bytes Request::sign(const Credentials& c, std::string_view nonce) const { return signWith(c, nonce, c.key); }

Bytes Request::signWith(const Credentials& c, std::string_view nonce, std::span<const std::uint8_t> key) const {
    auto b = turn::MessageBuilder::resume(bytes());
    b.addText(Attr::Username, c.username).addText(Attr::Realm, c.realm).addText(Attr::Nonce, nonce);
    // Goes last because it covers what stands before it; an attribute added later would be outside
    // the signature.
    b.addMessageIntegrity(key);
    return std::move(b).take();
}

Bytes channelData(std::uint16_t number, std::span<const std::uint8_t> data) {
    // Worked out here, not with the framer's own size rule: header, data, zeros to 4.
    Bytes out(4 + ((data.size() + 3) & ~std::size_t{3}), 0);
    store16(out, 0, number);
    // The length leaves the padding out: 5 bytes of data give a 12-byte frame whose length field
    // says 5.
    store16(out, 2, static_cast<std::uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
}

TransportAddress addr(std::string_view ip, std::uint16_t port) { return TransportAddress{*parseIp(ip), port}; }

namespace {
// Takes the bytes by reference so that the replacement lands in the caller's storage, where the
// returned view points.
turn::MessageView parseOrEmpty(Bytes& b) {
    if (auto m = turn::MessageView::parse(b)) return *m;
    ADD_FAILURE() << "message does not decode";
    b = Request(turn::Method::Binding, 0).bytes();
    return *turn::MessageView::parse(b);
}
}  // namespace

// Storage is the first base, so the bytes are in place before the view over them is made. A move
// hands on the vector's heap buffer, so the view's target stays where it was.
Message::Message(Bytes b) : detail::Storage{std::move(b)}, turn::MessageView(parseOrEmpty(stored)) {}

bool onlyOf(std::string_view s, std::string_view alphabet, std::size_t n) {
    return s.size() == n && s.find_first_not_of(alphabet) == std::string_view::npos;
}

std::vector<std::uint16_t> attrTypes(const turn::MessageView& m) {
    std::vector<std::uint16_t> types;
    m.forEach([&](const turn::AttributeView& a) {
        types.push_back(a.type);
        return true;
    });
    return types;
}

// Empty both when the attribute is missing and when its value does not decode, as with fewer than
// 4 bytes.
std::optional<int> errorCode(const turn::MessageView& m) {
    const auto a = m.find(Attr::ErrorCode);
    if (!a) return std::nullopt;
    return turn::decodeErrorCode(a->value);
}

std::string text(const turn::MessageView& m, Attr type) {
    const auto a = m.find(type);
    if (!a) return {};
    return std::string(a->value.begin(), a->value.end());
}

Bytes value(const turn::MessageView& m, Attr type) {
    const auto a = m.find(type);
    if (!a) return {};
    return Bytes(a->value.begin(), a->value.end());
}

std::optional<TransportAddress> xorAddress(const turn::MessageView& m, Attr type) {
    const auto a = m.find(type);
    if (!a) return std::nullopt;
    // The transaction ID is part of the mask over an IPv6 address.
    const auto d = turn::decodeXorAddress(a->value, m.transactionId());
    if (!d) return std::nullopt;
    return *d;
}

std::optional<std::uint32_t> uint32Of(const turn::MessageView& m, Attr type) {
    const auto a = m.find(type);
    if (!a) return std::nullopt;
    return turn::decodeUint32(a->value);
}

}  // namespace zjo::test
