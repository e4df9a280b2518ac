// STUN/TURN messages (RFC 8489 §5, §14; RFC 8656 §18): a view parsed once
// over the received bytes, handing out attributes as sub-spans, and a builder
// that writes attributes padded to 4 bytes and closes with MESSAGE-INTEGRITY
// and FINGERPRINT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.hpp"
#include "common/endian.hpp"

namespace zjo::turn {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;  // RFC 8489 §5
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kTransactionIdSize = 12;
using TransactionId = std::array<std::uint8_t, kTransactionIdSize>;
// The largest client message the relay reads; one of this size or more is
// dropped whole (a UDP datagram) or skipped (a TCP frame).
inline constexpr std::size_t kMaxClientMessage = 1600;

// Methods of STUN and TURN (RFC 8489 §18.2, RFC 8656 §17, RFC 6062 §6.1).
enum class Method : std::uint16_t {
    Binding = 0x001,
    Allocate = 0x003,
    Refresh = 0x004,
    Send = 0x006,
    Data = 0x007,
    CreatePermission = 0x008,
    ChannelBind = 0x009,
    Connect = 0x00A,
    ConnectionBind = 0x00B,
    ConnectionAttempt = 0x00C,
};

enum class Class : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

// Attribute types (RFC 8489 §18.3, RFC 8656 §18).
enum class Attr : std::uint16_t {
    MappedAddress = 0x0001,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    UnknownAttributes = 0x000A,
    ChannelNumber = 0x000C,
    Lifetime = 0x000D,
    XorPeerAddress = 0x0012,
    Data = 0x0013,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorRelayedAddress = 0x0016,
    RequestedAddressFamily = 0x0017,
    EvenPort = 0x0018,
    RequestedTransport = 0x0019,
    DontFragment = 0x001A,
    MessageIntegritySha256 = 0x001C,
    XorMappedAddress = 0x0020,
    ReservationToken = 0x0022,
    Software = 0x8022,
    Fingerprint = 0x8028,
};

// The error codes this relay answers with (RFC 8489 §14.8, RFC 8656 §19).
enum class StunError : std::uint16_t {
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,
    UnknownAttribute = 420,
    AllocationMismatch = 437,
    StaleNonce = 438,
    AddressFamilyNotSupported = 440,
    UnsupportedTransportProtocol = 442,
    PeerAddressFamilyMismatch = 443,
    AllocationQuotaReached = 486,
    InsufficientCapacity = 508,
};

// "Binding", ..., or "0x" and the number in lower-case hexadecimal.
std::string methodName(std::uint16_t method);
// A 16-bit number in lower-case hexadecimal without leading zeros.
std::string hexNumber(std::uint16_t n);
std::string_view className(Class c);

enum class DecodeError {
    ShortHeader,
    NotStun,
    BadMagicCookie,
    BadLength,
    TruncatedAttribute,
};
std::string_view describe(DecodeError e);

struct AttributeView {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;
    std::size_t offset = 0;  // of the attribute's header within the message
};

class MessageView {
public:
    // The header (first two bits zero, the magic cookie, a length that is a
    // multiple of 4 and fits the bytes) and every attribute's bounds are
    // checked here; bytes after the message's length are ignored.
    static std::expected<MessageView, DecodeError> parse(std::span<const std::uint8_t> bytes);

    std::uint16_t method() const { return method_; }
    Class cls() const { return class_; }
    bool is(Method m, Class c) const { return method_ == static_cast<std::uint16_t>(m) && class_ == c; }
    std::span<const std::uint8_t, kTransactionIdSize> transactionId() const {
        return bytes_.subspan<8, kTransactionIdSize>();
    }
    // The message itself: header and attributes, as long as its length field says.
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    // The first attribute of this type.
    std::optional<AttributeView> find(Attr type) const;
    // Calls f(AttributeView) for every attribute in order; f returns false to stop.
    template <class F>
    void forEach(F&& f) const {
        for (std::size_t at = kHeaderSize; at < bytes_.size();) {
            const AttributeView a = attributeAt(at);
            if (!f(a)) return;
            at += 4 + pad4(a.value.size());
        }
    }

private:
    explicit MessageView(std::span<const std::uint8_t> b);
    AttributeView attributeAt(std::size_t at) const;

    std::span<const std::uint8_t> bytes_;
    std::uint16_t method_ = 0;
    Class class_ = Class::Request;
};

// The message type field (RFC 8489 §5): method bits interleaved with the class bits.
std::uint16_t messageType(std::uint16_t method, Class c);

// XOR-MAPPED-, XOR-PEER- and XOR-RELAYED-ADDRESS (RFC 8489 §14.2).
enum class AddressError { BadSize, BadFamily };
std::string_view describe(AddressError e);
std::expected<TransportAddress, AddressError> decodeXorAddress(std::span<const std::uint8_t> value,
                                                               std::span<const std::uint8_t, kTransactionIdSize> tid);
// Writes family, port and address XORed; 8 bytes for IPv4, 20 for IPv6.
std::size_t encodeXorAddress(std::span<std::uint8_t> out, const TransportAddress& a,
                             std::span<const std::uint8_t, kTransactionIdSize> tid);
inline std::size_t xorAddressSize(const TransportAddress& a) { return a.ip.is4() ? 8 : 20; }

// ERROR-CODE (RFC 8489 §14.8): class and number, reason phrase ignored.
std::optional<int> decodeErrorCode(std::span<const std::uint8_t> value);
// A 4-byte value (LIFETIME, CHANNEL-NUMBER, REQUESTED-TRANSPORT); nothing for another size.
std::optional<std::uint32_t> decodeUint32(std::span<const std::uint8_t> value);

// MESSAGE-INTEGRITY (RFC 5389 §15.4): HMAC-SHA1 over the header, with its
// length set as if the message ended after MESSAGE-INTEGRITY, and every
// attribute before it. False when absent, not 20 bytes, or not equal.
bool checkMessageIntegrity(const MessageView& m, std::span<const std::uint8_t> key);
// FINGERPRINT (RFC 8489 §14.7): CRC-32 of the message before it, XOR 0x5354554e.
std::uint32_t fingerprintOf(std::span<const std::uint8_t> bytesBefore);

class MessageBuilder {
public:
    MessageBuilder(std::uint16_t method, Class c, std::span<const std::uint8_t, kTransactionIdSize> tid);
    MessageBuilder(Method method, Class c, std::span<const std::uint8_t, kTransactionIdSize> tid)
        : MessageBuilder(static_cast<std::uint16_t>(method), c, tid) {}

    MessageBuilder& add(Attr type, std::span<const std::uint8_t> value);
    MessageBuilder& add(std::uint16_t type, std::span<const std::uint8_t> value);
    MessageBuilder& addText(Attr type, std::string_view value);
    MessageBuilder& addUint32(Attr type, std::uint32_t value);
    MessageBuilder& addXorAddress(Attr type, const TransportAddress& a);
    // Class and number only: the value is 4 bytes long.
    MessageBuilder& addErrorCode(int code);
    MessageBuilder& addErrorCode(StunError code) { return addErrorCode(static_cast<int>(code)); }
    MessageBuilder& addUnknownAttributes(std::span<const std::uint16_t> types);
    // These two come last, integrity before fingerprint: the fingerprint covers
    // the integrity attribute, and the integrity attribute covers neither.
    MessageBuilder& addMessageIntegrity(std::span<const std::uint8_t> key);
    MessageBuilder& addFingerprint();

    // Goes on building a message whose bytes were taken earlier.
    static MessageBuilder resume(std::vector<std::uint8_t> bytes) { return MessageBuilder(std::move(bytes)); }

    std::span<const std::uint8_t> bytes() const { return buf_; }
    std::vector<std::uint8_t> take() && { return std::move(buf_); }

private:
    explicit MessageBuilder(std::vector<std::uint8_t> bytes) : buf_(std::move(bytes)) {}
    std::span<std::uint8_t> reserve(std::uint16_t type, std::size_t len);
    void setLength(std::size_t bodyLength);

    std::vector<std::uint8_t> buf_;
};

// A Data indication's bytes before the data (RFC 8656 §11.4): header,
// XOR-PEER-ADDRESS, and the DATA attribute's header; the data then follows,
// padded with zeros to 4 bytes.
std::size_t dataIndicationHeaderSize(const TransportAddress& peer);
void writeDataIndicationHeader(std::span<std::uint8_t> out, const TransactionId& tid, const TransportAddress& peer,
                               std::size_t dataLength);

}  // namespace zjo::turn
