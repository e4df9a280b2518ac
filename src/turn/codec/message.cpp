/*
 * Decodes STUN/TURN messages in place and builds them in an owned byte buffer. Parsing walks the
 * attribute bounds once, which lets the lookup methods read lengths and slice values without
 * checks of their own; the views borrow the received bytes, so that buffer must outlive them. The
 * builder appends attributes through one reserving step that also rewrites the header's length, so
 * the message stays well framed after each addition. Integrity and fingerprint are computed over
 * the bytes written so far, with the length already raised to count the attribute about to be
 * added.
 */
#include "turn/codec/message.hpp"

#include <cstring>

#include "common/endian.hpp"
#include "crypto/crypto.hpp"

namespace zjo::turn {
namespace {

// XOR-*-ADDRESS: the port is masked with the cookie's high half, the address
// with the cookie and then the transaction ID.
std::array<std::uint8_t, 16> xorMask(std::span<const std::uint8_t, kTransactionIdSize> tid) {
    // These four bytes are kMagicCookie in network order. An IPv4 address uses no more of the mask
    // than them, so its masking does not depend on the transaction ID.
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask.data() + 4, tid.data(), tid.size());
    return mask;
}

// Each entry is the CRC state after one byte value has been shifted through eight steps of the
// reflected polynomial, least significant bit first. The constexpr table below has it evaluated at
// compile time.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = makeCrcTable();

// CRC-32 as ISO 3309 / ITU-T V.42 define it, the checksum FINGERPRINT uses.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

constexpr std::uint32_t kFingerprintXor = 0x5354554e;  // RFC 8489 §14.7

}  // namespace

std::string methodName(std::uint16_t method) {
    switch (static_cast<Method>(method)) {
        case Method::Binding: return "Binding";
        case Method::Allocate: return "Allocate";
        case Method::Refresh: return "Refresh";
        case Method::Send: return "Send";
        case Method::Data: return "Data";
        case Method::CreatePermission: return "CreatePermission";
        case Method::ChannelBind: return "ChannelBind";
        case Method::Connect: return "Connect";
        case Method::ConnectionBind: return "ConnectionBind";
        case Method::ConnectionAttempt: return "ConnectionAttempt";
    }
    // Values outside the enum match no case and end up here: 0x00D gives "0xd".
    return "0x" + hexNumber(method);
}

std::string hexNumber(std::uint16_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    // Goes from the top nibble down and skips zeros until a digit has been written; the last
    // nibble is written regardless, so 0x00A0 gives "a0" and 0 gives "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned d = (n >> shift) & 0xF;
        if (d || !s.empty() || shift == 0) s.push_back(kHex[d]);
    }
    return s;
}

std::string_view className(Class c) {
    switch (c) {
        case Class::Request: return "request";
        case Class::Indication: return "indication";
        case Class::SuccessResponse: return "success response";
        case Class::ErrorResponse: return "error response";
    }
    return "unknown class";
}

std::string_view describe(DecodeError e) {
    switch (e) {
        case DecodeError::ShortHeader: return "message shorter than the 20-byte header";
        case DecodeError::NotStun: return "first two bits of the message type are not zero";
        case DecodeError::BadMagicCookie: return "magic cookie mismatch";
        case DecodeError::BadLength: return "message length is not a multiple of 4 or exceeds the packet";
        case DecodeError::TruncatedAttribute: return "attribute runs past the end of the message";
    }
    return "malformed message";
}

std::string_view describe(AddressError e) {
    return e == AddressError::BadSize ? "attribute size is invalid" : "invalid address family";
}

// The class occupies bits 4 and 8, so the method is spread around them: its low 4 bits stay, the
// next 3 move up by one and the top 5 by two. Allocate (0x003) as an error response (class 3)
// becomes 0x003 | 0x010 | 0x100 = 0x113.
std::uint16_t messageType(std::uint16_t method, Class c) {
    const auto cls = static_cast<std::uint16_t>(c);
    return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                      ((cls & 1) << 4) | ((cls & 2) << 7));
}

// Undoes messageType without checking anything, so parse must have accepted the bytes first.
// 0x0113 gives method 0x003 and class 1 | 2 = 3.
MessageView::MessageView(std::span<const std::uint8_t> b) : bytes_(b) {
    const std::uint16_t t = load16(b, 0);
    method_ = static_cast<std::uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
    class_ = static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2));
}

std::expected<MessageView, DecodeError> MessageView::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return std::unexpected(DecodeError::ShortHeader);
    if ((bytes[0] & 0xC0) != 0) return std::unexpected(DecodeError::NotStun);
    if (load32(bytes, 4) != kMagicCookie) return std::unexpected(DecodeError::BadMagicCookie);
    const std::size_t length = load16(bytes, 2);
    // The size is at least kHeaderSize here, so the subtraction cannot wrap.
    if (length % 4 != 0 || bytes.size() - kHeaderSize < length) return std::unexpected(DecodeError::BadLength);
    const auto msg = bytes.first(kHeaderSize + length);
    // Attributes: type (2), length (2), value, padded to 4 bytes (RFC 8489 §14).
    auto rest = msg.subspan(kHeaderSize);
    while (!rest.empty()) {
        if (rest.size() < 4) return std::unexpected(DecodeError::TruncatedAttribute);
        const std::size_t len = load16(rest, 2);
        // The padding has to be present too, even after the last attribute: a 5-byte value needs 8
        // bytes behind its header. This keeps the next subspan in range, and each pass drops at
        // least the 4 header bytes, so the loop ends even with empty values.
        if (rest.size() - 4 < pad4(len)) return std::unexpected(DecodeError::TruncatedAttribute);
        rest = rest.subspan(4 + pad4(len));
    }
    return MessageView(msg);
}

// `at` must be the start of an attribute in a parsed message. The value leaves out the padding,
// and the offset is kept because checkMessageIntegrity needs to know how many bytes come before
// the attribute.
AttributeView MessageView::attributeAt(std::size_t at) const {
    const std::size_t len = load16(bytes_, at + 2);
    return AttributeView{load16(bytes_, at), bytes_.subspan(at + 4, len), at};
}

std::optional<AttributeView> MessageView::find(Attr type) const {
    std::optional<AttributeView> found;
    forEach([&](const AttributeView& a) {
        if (a.type != static_cast<std::uint16_t>(type)) return true;
        found = a;
        return false;
    });
    return found;
}

std::expected<TransportAddress, AddressError> decodeXorAddress(std::span<const std::uint8_t> value,
                                                               std::span<const std::uint8_t, kTransactionIdSize> tid) {
    // The family byte has to be readable before the exact size is known, hence two size checks. A
    // value of 4 bytes or more with an unknown family is reported as BadFamily, whatever its size.
    if (value.size() < 4) return std::unexpected(AddressError::BadSize);
    const std::uint8_t family = value[1];
    std::size_t len;
    if (family == 0x01) {
        len = 4;
    } else if (family == 0x02) {
        len = 16;
    } else {
        return std::unexpected(AddressError::BadFamily);
    }
    if (value.size() != 4 + len) return std::unexpected(AddressError::BadSize);
    std::array<std::uint8_t, 16> ip{};
    const auto mask = xorMask(tid);
    for (std::size_t i = 0; i < len; ++i) ip[i] = static_cast<std::uint8_t>(value[4 + i] ^ mask[i]);
    TransportAddress a;
    a.ip = *IpAddress::fromBytes(std::span<const std::uint8_t>(ip.data(), len));
    // The cookie's high half is 0x2112, so port 3478 (0x0D96) travels as 0x2C84.
    a.port = static_cast<std::uint16_t>(load16(value, 2) ^ (kMagicCookie >> 16));
    return a;
}

// `out` must have room for xorAddressSize(a) bytes. XOR is its own inverse, so decodeXorAddress
// with the same transaction ID restores the address.
std::size_t encodeXorAddress(std::span<std::uint8_t> out, const TransportAddress& a,
                             std::span<const std::uint8_t, kTransactionIdSize> tid) {
    const auto ip = a.ip.bytes();
    const auto mask = xorMask(tid);
    out[0] = 0;
    out[1] = ip.size() == 4 ? 0x01 : 0x02;
    store16(out, 2, static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16)));
    for (std::size_t i = 0; i < ip.size(); ++i) out[4 + i] = static_cast<std::uint8_t>(ip[i] ^ mask[i]);
    return 4 + ip.size();
}

std::optional<int> decodeErrorCode(std::span<const std::uint8_t> value) {
    if (value.size() < 4) return std::nullopt;
    // The low 3 bits of the third byte are the hundreds, the fourth byte the rest: 0, 0, 4, 38
    // gives 438.
    return (value[2] & 0x07) * 100 + value[3];
}

std::optional<std::uint32_t> decodeUint32(std::span<const std::uint8_t> value) {
    if (value.size() != 4) return std::nullopt;
    return load32(value, 0);
}

// Attributes after MESSAGE-INTEGRITY, such as FINGERPRINT, are outside the MAC, but the received
// length counts them. The covered bytes are therefore copied, and the length is changed in the
// copy.
bool checkMessageIntegrity(const MessageView& m, std::span<const std::uint8_t> key) {
    const auto mi = m.find(Attr::MessageIntegrity);
    if (!mi || mi->value.size() != 20) return false;
    const auto msg = m.bytes();
    // The header's length as if the message ended right after MESSAGE-INTEGRITY.
    std::vector<std::uint8_t> covered(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(mi->offset));
    // 24 is the attribute's 4-byte header plus the 20-byte MAC. With the attribute at offset 60,
    // the hashed length is 60 + 24 - 20 = 64.
    store16(covered, 2, static_cast<std::uint16_t>(mi->offset + 24 - kHeaderSize));
    const auto mac = crypto::hmacSha1(key, covered);
    return crypto::constantTimeEqual(mac, mi->value);
}

// Hashes the bytes as given, so their length field must already count the FINGERPRINT attribute.
std::uint32_t fingerprintOf(std::span<const std::uint8_t> bytesBefore) { return crc32(bytesBefore) ^ kFingerprintXor; }

// The buffer starts as 20 zero bytes, so the length field is already right for a message without
// attributes.
MessageBuilder::MessageBuilder(std::uint16_t method, Class c, std::span<const std::uint8_t, kTransactionIdSize> tid)
    : buf_(kHeaderSize) {
    buf_.reserve(128);
    store16(buf_, 0, messageType(method, c));
    store32(buf_, 4, kMagicCookie);
    std::memcpy(buf_.data() + 8, tid.data(), tid.size());
}

void MessageBuilder::setLength(std::size_t bodyLength) { store16(buf_, 2, static_cast<std::uint16_t>(bodyLength)); }

// The zero fill supplies the padding. The attribute's own length is the unpadded size, while the
// header's counts the padding: a 5-byte value grows the buffer by 12. The returned span points
// into buf_, so fill it before adding anything else, as a later resize may move the buffer.
std::span<std::uint8_t> MessageBuilder::reserve(std::uint16_t type, std::size_t len) {
    const std::size_t at = buf_.size();
    buf_.resize(at + 4 + pad4(len), 0);
    store16(buf_, at, type);
    store16(buf_, at + 2, static_cast<std::uint16_t>(len));
    setLength(buf_.size() - kHeaderSize);
    return std::span<std::uint8_t>(buf_).subspan(at + 4, len);
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
    auto out = reserve(type, value.size());
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (!value.empty()) std::memcpy(out.data(), value.data(), value.size());
    return *this;
}

MessageBuilder& MessageBuilder::add(Attr type, std::span<const std::uint8_t> value) {
    return add(static_cast<std::uint16_t>(type), value);
}

MessageBuilder& MessageBuilder::addText(Attr type, std::string_view value) {
    return add(type, crypto::bytesOf(value));
}

MessageBuilder& MessageBuilder::addUint32(Attr type, std::uint32_t value) {
    store32(reserve(static_cast<std::uint16_t>(type), 4), 0, value);
    return *this;
}

MessageBuilder& MessageBuilder::addXorAddress(Attr type, const TransportAddress& a) {
    // The ID is copied out because reserve may reallocate buf_, which would leave a span into it
    // dangling.
    std::array<std::uint8_t, kTransactionIdSize> tid;
    std::memcpy(tid.data(), buf_.data() + 8, tid.size());
    encodeXorAddress(reserve(static_cast<std::uint16_t>(type), xorAddressSize(a)), a, tid);
    return *this;
}

MessageBuilder& MessageBuilder::addErrorCode(int code) {
    auto out = reserve(static_cast<std::uint16_t>(Attr::ErrorCode), 4);
    out[0] = 0;
    out[1] = 0;
    // The split is decimal: 438 is stored as 4 and 38.
    out[2] = static_cast<std::uint8_t>(code / 100);
    out[3] = static_cast<std::uint8_t>(code % 100);
    return *this;
}

MessageBuilder& MessageBuilder::addUnknownAttributes(std::span<const std::uint16_t> types) {
    // Three types give an attribute length of 6, followed by two zero bytes of padding.
    auto out = reserve(static_cast<std::uint16_t>(Attr::UnknownAttributes), types.size() * 2);
    for (std::size_t i = 0; i < types.size(); ++i) store16(out, 2 * i, types[i]);
    return *this;
}

MessageBuilder& MessageBuilder::addMessageIntegrity(std::span<const std::uint8_t> key) {
    // The length already counts the attribute when the HMAC is taken (RFC 8489 §14.5).
    const std::size_t at = buf_.size();
    // This is the length checkMessageIntegrity rebuilds; add then sets the same value again, since
    // it appends 4 + 20 bytes.
    setLength(at + 24 - kHeaderSize);
    const auto mac = crypto::hmacSha1(key, std::span<const std::uint8_t>(buf_.data(), at));
    add(Attr::MessageIntegrity, mac);
    return *this;
}

MessageBuilder& MessageBuilder::addFingerprint() {
    const std::size_t at = buf_.size();
    // 8 is the attribute's header plus the 4-byte CRC. The CRC covers this length, so an attribute
    // added afterwards would change the header and invalidate it.
    setLength(at + 8 - kHeaderSize);
    const std::uint32_t fp = fingerprintOf(std::span<const std::uint8_t>(buf_.data(), at));
    return addUint32(Attr::Fingerprint, fp);
}

// Comes to 20 + 4 + 8 + 4 = 36 bytes for an IPv4 peer and 48 for IPv6.
std::size_t dataIndicationHeaderSize(const TransportAddress& peer) {
    return kHeaderSize + 4 + xorAddressSize(peer) + 4;
}

// `out` needs at least dataIndicationHeaderSize(peer) bytes. The data and its zero padding are
// left to the caller.
void writeDataIndicationHeader(std::span<std::uint8_t> out, const TransactionId& tid, const TransportAddress& peer,
                               std::size_t dataLength) {
    const std::size_t addrLen = xorAddressSize(peer);
    store16(out, 0, messageType(static_cast<std::uint16_t>(Method::Data), Class::Indication));
    // The header counts the padded data, the DATA attribute the exact size: 5 bytes from an IPv4
    // peer give 4 + 8 + 4 + 8 = 24 here and 5 there.
    store16(out, 2, static_cast<std::uint16_t>(4 + addrLen + 4 + pad4(dataLength)));
    store32(out, 4, kMagicCookie);
    std::memcpy(out.data() + 8, tid.data(), tid.size());
    store16(out, kHeaderSize, static_cast<std::uint16_t>(Attr::XorPeerAddress));
    store16(out, kHeaderSize + 2, static_cast<std::uint16_t>(addrLen));
    encodeXorAddress(out.subspan(kHeaderSize + 4), peer, tid);
    const std::size_t d = kHeaderSize + 4 + addrLen;
    store16(out, d, static_cast<std::uint16_t>(Attr::Data));
    store16(out, d + 2, static_cast<std::uint16_t>(dataLength));
}

}  // namespace zjo::turn
