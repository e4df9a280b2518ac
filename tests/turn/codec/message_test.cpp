/*
 * Checks the STUN message codec in both directions: parsing, attribute lookup, integrity and
 * fingerprint checks, and the builder that writes messages. The RFC 5769 samples tie it to bytes
 * made elsewhere; the other tests mostly build a message, parse it again and compare, or alter
 * single bytes and expect a particular error. The integrity fixture keeps one signed message that
 * its tests extend or damage, and it is rebuilt before each of them. Parsing is bounded by the
 * header's length field, and several tests rest on that.
 */
#include "turn/codec/message.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/endian.hpp"
#include "crypto/crypto.hpp"
#include "rfc5769.hpp"

namespace zjo::turn {
namespace {

using crypto::bytesOf;

std::string textOf(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Copies the value without its padding. A missing attribute and an empty one both come back empty,
// so tests that care about the difference call find themselves.
std::vector<std::uint8_t> valueOf(const MessageView& m, Attr type) {
    const auto a = m.find(type);
    if (!a) return {};
    return {a->value.begin(), a->value.end()};
}

// FINGERPRINT is the last attribute and covers everything before it.
void expectFingerprint(const MessageView& m) {
    const auto fp = m.find(Attr::Fingerprint);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(fp.has_value());
    // The attribute takes 8 bytes, a 4-byte header and a 4-byte checksum, so this holds only when
    // nothing follows it.
    EXPECT_EQ(fp->offset + 8, m.bytes().size());
    EXPECT_EQ(decodeUint32(fp->value), fingerprintOf(m.bytes().first(fp->offset)));
}

constexpr TransactionId kTid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::array<std::uint8_t, 16> kKey{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                        0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

TEST(Rfc5769, SampleRequest) {
    const auto bytes = rfc5769::sampleRequest();
    const auto m = MessageView::parse(bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->is(Method::Binding, Class::Request));
    EXPECT_EQ(m->bytes().size(), bytes.size());
    EXPECT_EQ(textOf(valueOf(*m, Attr::Software)), "STUN test client");
    EXPECT_EQ(textOf(valueOf(*m, Attr::Username)), "evtj:h6vY");
    EXPECT_TRUE(checkMessageIntegrity(*m, bytesOf(rfc5769::kShortTermPassword)));
    // The right password except for the case of its last letter.
    EXPECT_FALSE(checkMessageIntegrity(*m, bytesOf("VOkJxbRl1RmTxUk/WvJxBT")));
    expectFingerprint(*m);

    std::vector<std::uint16_t> types;
    m->forEach([&](const AttributeView& a) {
        types.push_back(a.type);
        return true;
    });
    // Wire order, with types the codec is not asked about by name kept in the list: 0x0024 is
    // PRIORITY and 0x8029 ICE-CONTROLLED.
    EXPECT_EQ(types, (std::vector<std::uint16_t>{0x8022, 0x0024, 0x8029, 0x0006, 0x0008, 0x8028}));

    // Bytes after the message in the same datagram are not part of it.
    auto padded = bytes;
    // The header's length field still describes the original message, so the parsed view has to
    // end before these 8 bytes, and the fingerprint has to be found at the view's end, not the
    // buffer's.
    padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef, 0x00, 0x00, 0x00, 0x00});
    const auto withTrailer = MessageView::parse(padded);
    ASSERT_TRUE(withTrailer.has_value());
    EXPECT_EQ(withTrailer->bytes().size(), bytes.size());
    EXPECT_TRUE(checkMessageIntegrity(*withTrailer, bytesOf(rfc5769::kShortTermPassword)));
    expectFingerprint(*withTrailer);
}

TEST(Rfc5769, XorMappedAddressResponses) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string_view address;
    };
    const Case kCases[] = {
        {"ipv4", rfc5769::ipv4Response(), "192.0.2.1:32853"},
        {"ipv6", rfc5769::ipv6Response(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto m = MessageView::parse(c.bytes);
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(m->is(Method::Binding, Class::SuccessResponse));
        const auto value = valueOf(*m, Attr::XorMappedAddress);
        // IPv4 addresses are masked with the magic cookie alone, IPv6 ones with the cookie
        // followed by the transaction ID, so only the second case shows that the ID is used
        // correctly.
        const auto a = decodeXorAddress(value, m->transactionId());
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->toString(), c.address);
        // Encoding gives back the vector's own bytes.
        std::vector<std::uint8_t> encoded(xorAddressSize(*a));
        EXPECT_EQ(encodeXorAddress(encoded, *a, m->transactionId()), encoded.size());
        EXPECT_EQ(encoded, value);
        EXPECT_TRUE(checkMessageIntegrity(*m, bytesOf(rfc5769::kShortTermPassword)));
        expectFingerprint(*m);
    }
}

TEST(Rfc5769, LongTermCredentials) {
    const auto bytes = rfc5769::longTermRequest();
    const auto m = MessageView::parse(bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(textOf(valueOf(*m, Attr::Username)), rfc5769::kLongTermUsername);
    EXPECT_EQ(textOf(valueOf(*m, Attr::Realm)), rfc5769::kLongTermRealm);
    EXPECT_EQ(textOf(valueOf(*m, Attr::Nonce)), rfc5769::kLongTermNonce);

    const std::string material = rfc5769::kLongTermUsername + ":" + std::string(rfc5769::kLongTermRealm) + ":" +
                                 std::string(rfc5769::kLongTermPassword);
    // With long-term credentials the HMAC key is the 16-byte MD5 of username:realm:password, where
    // the short-term samples above use the password itself.
    const auto key = crypto::md5(bytesOf(material));
    EXPECT_TRUE(checkMessageIntegrity(*m, key));
    const auto otherKey = crypto::md5(bytesOf(material + "x"));
    EXPECT_FALSE(checkMessageIntegrity(*m, otherKey));

    // The builder writes the same message, integrity included.
    TransactionId tid;
    std::copy_n(m->transactionId().begin(), tid.size(), tid.begin());
    MessageBuilder b(Method::Binding, Class::Request, tid);
    // The attributes go in the sample's own order, NONCE before REALM, because whole messages are
    // compared byte by byte. That also pins the padding and the length the integrity value was
    // computed with.
    b.addText(Attr::Username, rfc5769::kLongTermUsername)
        .addText(Attr::Nonce, rfc5769::kLongTermNonce)
        .addText(Attr::Realm, rfc5769::kLongTermRealm)
        .addMessageIntegrity(key);
    EXPECT_EQ(std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end()), bytes);
}

TEST(MessageBuilder, ErrorCodeIsFourBytes) {
    for (const int code : {300, 400, 401, 403, 420, 437, 438, 441, 442, 486, 500, 508, 599}) {
        SCOPED_TRACE(code);
        MessageBuilder b(Method::Allocate, Class::ErrorResponse, kTid);
        b.addErrorCode(code);
        const auto m = MessageView::parse(b.bytes());
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(m->is(Method::Allocate, Class::ErrorResponse));
        // The code is split into its hundreds and the rest, each a plain binary number: 438
        // becomes 4 and 38, so the last byte is 0x26.
        const std::vector<std::uint8_t> expected{0, 0, static_cast<std::uint8_t>(code / 100),
                                                 static_cast<std::uint8_t>(code % 100)};
        EXPECT_EQ(valueOf(*m, Attr::ErrorCode), expected);
        EXPECT_EQ(decodeErrorCode(expected), code);
        // A 4-byte attribute header and the 4-byte value, so no reason phrase is written.
        EXPECT_EQ(m->bytes().size(), kHeaderSize + 8);
    }
    MessageBuilder b(Method::Allocate, Class::ErrorResponse, kTid);
    b.addErrorCode(401);
    // The whole attribute after the 20-byte header: type 0x0009, length 4, then two zero bytes,
    // class 4 and number 1.
    EXPECT_EQ(std::vector<std::uint8_t>(b.bytes().begin() + 20, b.bytes().end()),
              (std::vector<std::uint8_t>{0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x04, 0x01}));
}

TEST(MessageBuilder, DecodeErrorCode) {
    // A reason phrase is allowed after the four bytes; the class uses 3 bits.
    EXPECT_EQ(decodeErrorCode(bytesOf(std::string_view("\0\0\x04\x26Stale Nonce", 15))), 438);
    // The bits above the class are reserved and have to be ignored: 0xf5 & 7 is 5, and 5 * 100 + 0
    // gives 500.
    EXPECT_EQ(decodeErrorCode(std::vector<std::uint8_t>{0xff, 0xff, 0xf5, 0x00}), 500);
    // One byte short, the number is missing, so there is no code at all and not 400.
    EXPECT_FALSE(decodeErrorCode(std::vector<std::uint8_t>{0, 0, 4}).has_value());
}

TEST(MessageBuilder, UnknownAttributesPadded) {
    // An odd count on purpose: three types of 2 bytes make 6, which is not a multiple of 4 and
    // forces padding.
    const std::uint16_t types[] = {0x0024, 0x8029, 0x0003};
    MessageBuilder b(Method::Allocate, Class::ErrorResponse, kTid);
    b.addErrorCode(420).addUnknownAttributes(types).addText(Attr::Software, "x");
    const auto m = MessageView::parse(b.bytes());
    ASSERT_TRUE(m.has_value());
    // The value ends at its own length of 6; the two padding bytes must not show up as a fourth
    // type 0x0000.
    EXPECT_EQ(valueOf(*m, Attr::UnknownAttributes), (std::vector<std::uint8_t>{0x00, 0x24, 0x80, 0x29, 0x00, 0x03}));
    EXPECT_EQ(textOf(valueOf(*m, Attr::Software)), "x");
    const auto ua = m->find(Attr::UnknownAttributes);
    ASSERT_TRUE(ua.has_value());
    EXPECT_EQ(m->find(Attr::Software)->offset, ua->offset + 4 + 8);  // 6 bytes padded to 8
}

TEST(MessageBuilder, IntegrityThenFingerprint) {
    MessageBuilder b(Method::Refresh, Class::SuccessResponse, kTid);
    // The order of the last two calls matters: FINGERPRINT covers MESSAGE-INTEGRITY, while the
    // integrity value must not depend on what comes after it. The 3-byte text puts padding into
    // the bytes both are computed over.
    b.addUint32(Attr::Lifetime, 600)
        .addXorAddress(Attr::XorPeerAddress, {*parseIp("2001:db8::7"), 4242})
        .addText(Attr::Software, "odd")
        .addMessageIntegrity(kKey)
        .addFingerprint();
    const auto bytes = b.bytes();
    EXPECT_EQ(bytes.size() % 4, 0u);
    // The length field has to be up to date after the last attribute; it leaves out the 20-byte
    // header.
    EXPECT_EQ(load16(bytes, 2), bytes.size() - kHeaderSize);
    const auto m = MessageView::parse(bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->is(Method::Refresh, Class::SuccessResponse));
    EXPECT_EQ(decodeUint32(valueOf(*m, Attr::Lifetime)), 600u);
    const auto peer = decodeXorAddress(valueOf(*m, Attr::XorPeerAddress), m->transactionId());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->toString(), "[2001:db8::7]:4242");
    // FINGERPRINT has raised the header's length by 8 since the HMAC was made, so the check has to
    // compute with the length that ends at MESSAGE-INTEGRITY, not the one in the bytes.
    EXPECT_TRUE(checkMessageIntegrity(*m, kKey));
    // 24 is the 4-byte attribute header and the 20-byte HMAC-SHA1, so the two attributes stand
    // next to each other.
    EXPECT_EQ(m->find(Attr::MessageIntegrity)->offset + 24, m->find(Attr::Fingerprint)->offset);
    expectFingerprint(*m);
}

TEST(MessageView, FirstOccurrenceWins) {
    MessageBuilder b(Method::Allocate, Class::Request, kTid);
    b.addText(Attr::Username, "first").addText(Attr::Realm, "r").addText(Attr::Username, "second");
    const auto m = MessageView::parse(b.bytes());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(textOf(valueOf(*m, Attr::Username)), "first");
    EXPECT_FALSE(m->find(Attr::Nonce).has_value());
}

// What MESSAGE-INTEGRITY covers: the header (with the length cut after it)
// and the attributes before it, nothing after it.
class IntegrityCoverage : public ::testing::Test {
protected:
    // The layout the offsets below rely on: header 0 to 19, USERNAME at 20 with its value at 24,
    // REALM at 28 with its 5 bytes padded to 40, MESSAGE-INTEGRITY from 40 to the end at 64.
    void SetUp() override {
        MessageBuilder b(Method::CreatePermission, Class::Request, kTid);
        b.addText(Attr::Username, "user").addText(Attr::Realm, "realm").addMessageIntegrity(kKey);
        bytes_ = std::move(b).take();
        // MESSAGE-INTEGRITY is the last attribute here and takes 4 + 20 bytes, which puts it at
        // 40.
        miOffset_ = bytes_.size() - 24;
    }
    // Appends an attribute after what was built and fixes the header's length.
    void append(std::uint16_t type, std::vector<std::uint8_t> value) {
        const std::size_t at = bytes_.size();
        // Rounds the value up to 4 bytes and zero-fills the padding: 3 bytes take 4 + 4, an empty
        // value just the header.
        bytes_.resize(at + 4 + ((value.size() + 3) & ~std::size_t{3}));
        store16(bytes_, at, type);
        store16(bytes_, at + 2, static_cast<std::uint16_t>(value.size()));
        std::copy(value.begin(), value.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at + 4));
        // Without this the parser would stop at the old end and never see the new attribute, and
        // the tests that append would prove nothing.
        store16(bytes_, 2, static_cast<std::uint16_t>(bytes_.size() - kHeaderSize));
    }
    // False for a message that does not parse as well as for a wrong HMAC, so alterations in tests
    // that expect false should leave the structure valid.
    bool verifies(std::span<const std::uint8_t> key = kKey) const {
        const auto m = MessageView::parse(bytes_);
        return m.has_value() && checkMessageIntegrity(*m, key);
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t miOffset_ = 0;
};

TEST_F(IntegrityCoverage, AsBuilt) {
    EXPECT_TRUE(verifies());
    const std::array<std::uint8_t, 16> other{};
    EXPECT_FALSE(verifies(other));
    // HMAC is defined for an empty key too, so this must end in a plain mismatch.
    EXPECT_FALSE(verifies({}));
}

TEST_F(IntegrityCoverage, AttributesAfterItAreLeftOut) {
    append(static_cast<std::uint16_t>(Attr::Fingerprint), {0xde, 0xad, 0xbe, 0xef});
    EXPECT_TRUE(verifies());
    append(static_cast<std::uint16_t>(Attr::Software), {'a', 'b', 'c'});
    EXPECT_TRUE(verifies());
    // SOFTWARE holds 3 bytes and one of padding, so the second byte from the end is the 'c' of its
    // value.
    bytes_[bytes_.size() - 2] ^= 0xff;  // inside the attribute after it
    EXPECT_TRUE(verifies());
}

TEST_F(IntegrityCoverage, ChangesBeforeItBreakIt) {
    struct Case {
        const char* name;
        std::size_t at;
    };
    // None of these bytes is a length or part of the cookie, so the altered message still parses
    // and the failure comes from the HMAC. Offset 29 is the low byte of REALM's type, which turns
    // 0x0014 into 0x0015, NONCE.
    const Case kCases[] = {
        {"message type", 1},  {"transaction id", 19},           {"username value", 24},
        {"realm type", 29},   {"integrity value", miOffset_ + 4}, {"last integrity byte", miOffset_ + 23},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the intact message; without restoring it, a later case would fail
        // because of an earlier change.
        auto saved = bytes_;
        bytes_[c.at] ^= 0x01;
        EXPECT_FALSE(verifies());
        bytes_ = std::move(saved);
    }
}

TEST_F(IntegrityCoverage, FirstOfSeveralCounts) {
    // A second MESSAGE-INTEGRITY after the first one is ignored ...
    append(static_cast<std::uint16_t>(Attr::MessageIntegrity), std::vector<std::uint8_t>(20, 0xab));
    EXPECT_TRUE(verifies());

    // ... and a correct one after a wrong one does not help.
    MessageBuilder b(Method::CreatePermission, Class::Request, kTid);
    // The wrong value has the proper 20 bytes, so it is refused for its content and not its size.
    b.addText(Attr::Username, "user").add(Attr::MessageIntegrity, std::vector<std::uint8_t>(20, 0xab));
    b.addMessageIntegrity(kKey);
    const auto m = MessageView::parse(b.bytes());
    ASSERT_TRUE(m.has_value());
    // The second value is right for the bytes before it, but only the first occurrence is looked
    // at.
    EXPECT_FALSE(checkMessageIntegrity(*m, kKey));
}

TEST(MessageIntegrity, AbsentOrWrongSize) {
    const auto zeros = [](std::size_t n) { return std::vector<std::uint8_t>(n, 0); };
    // An HMAC-SHA1 value is 20 bytes, and another size has to be refused before any comparison.
    // The builder pads 19 and 21 bytes to 20 and 24, so the size must be taken from the
    // attribute's length, not from the space it takes.
    const std::pair<const char*, std::function<void(MessageBuilder&)>> kCases[] = {
        {"MESSAGE-INTEGRITY empty", [&](MessageBuilder& b) { b.add(Attr::MessageIntegrity, zeros(0)); }},
        {"MESSAGE-INTEGRITY of 19 bytes", [&](MessageBuilder& b) { b.add(Attr::MessageIntegrity, zeros(19)); }},
        {"MESSAGE-INTEGRITY of 21 bytes", [&](MessageBuilder& b) { b.add(Attr::MessageIntegrity, zeros(21)); }},
        {"MESSAGE-INTEGRITY of 32 bytes", [&](MessageBuilder& b) { b.add(Attr::MessageIntegrity, zeros(32)); }},
        {"FINGERPRINT only", [](MessageBuilder& b) { b.addFingerprint(); }},
        // MESSAGE-INTEGRITY-SHA256 is another attribute.
        {"MESSAGE-INTEGRITY-SHA256 only", [&](MessageBuilder& b) { b.add(Attr::MessageIntegritySha256, zeros(32)); }},
    };
    for (const auto& [name, add] : kCases) {
        SCOPED_TRACE(name);
        MessageBuilder b(Method::Allocate, Class::Request, kTid);
        b.addText(Attr::Username, "user");
        add(b);
        const auto m = MessageView::parse(b.bytes());
        // Parsing accepts these messages: the size of an attribute's value is a matter for whoever
        // reads it.
        ASSERT_TRUE(m.has_value());
        EXPECT_FALSE(checkMessageIntegrity(*m, kKey));
    }
}

TEST(MessageType, EveryMethodAndClassRoundTrips) {
    constexpr Class kClasses[] = {Class::Request, Class::Indication, Class::SuccessResponse, Class::ErrorResponse};
    // Covers the whole 12-bit method space, 4096 methods in 4 classes, including methods without a
    // name. The counter reaches 0x1000 and ends the loop, well within 16 bits.
    for (std::uint16_t method = 0; method <= 0xFFF; ++method) {
        for (const Class c : kClasses) {
            MessageBuilder b(method, c, kTid);
            const auto m = MessageView::parse(b.bytes());
            ASSERT_TRUE(m.has_value()) << method;
            // ASSERT stops at the first mismatch; a mistake in the bit layout would otherwise
            // report thousands.
            ASSERT_EQ(m->method(), method);
            ASSERT_EQ(m->cls(), c) << method;
        }
    }
}

// The round trip above would also pass if encoder and decoder shared the same mistake, so these
// compare with the numbers of the standards. The class bits sit at bits 4 and 8, between the
// method's bits: ChannelBind is 0x009, a success response adds 0x100, which makes 0x0109.
TEST(MessageType, WireValues) {
    struct Case {
        Method method;
        Class cls;
        std::uint16_t type;
    };
    // RFC 8489 §5, RFC 8656 §17.
    constexpr Case kCases[] = {
        {Method::Binding, Class::Request, 0x0001},          {Method::Binding, Class::SuccessResponse, 0x0101},
        {Method::Binding, Class::ErrorResponse, 0x0111},    {Method::Binding, Class::Indication, 0x0011},
        {Method::Allocate, Class::Request, 0x0003},         {Method::Allocate, Class::SuccessResponse, 0x0103},
        {Method::Allocate, Class::ErrorResponse, 0x0113},   {Method::Refresh, Class::Request, 0x0004},
        {Method::Send, Class::Indication, 0x0016},          {Method::Data, Class::Indication, 0x0017},
        {Method::CreatePermission, Class::Request, 0x0008}, {Method::ChannelBind, Class::SuccessResponse, 0x0109},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(messageType(static_cast<std::uint16_t>(c.method), c.cls), c.type);
    }
    // All 12 method bits and both class bits set fill the 14 bits a type has; the top two stay
    // zero, which marks STUN.
    EXPECT_EQ(messageType(0xFFF, Class::ErrorResponse), 0x3FFF);
    // Method bit 7 is the first above the second class bit, so it moves up by two places, from
    // 0x080 to 0x0200.
    EXPECT_EQ(messageType(0x080, Class::Request), 0x0200);
}

// Methods without a name come out as lower-case hex without leading zeros, so 0x00D is "0xd".
TEST(MessageType, Names) {
    struct Case {
        std::uint16_t method;
        std::string_view name;
    };
    constexpr Case kCases[] = {
        {0x001, "Binding"},        {0x003, "Allocate"},          {0x004, "Refresh"},        {0x006, "Send"},
        {0x007, "Data"},           {0x008, "CreatePermission"},  {0x009, "ChannelBind"},    {0x00A, "Connect"},
        {0x00B, "ConnectionBind"}, {0x00C, "ConnectionAttempt"}, {0x000, "0x0"},            {0x002, "0x2"},
        {0x005, "0x5"},            {0x00D, "0xd"},               {0x080, "0x80"},           {0xABC, "0xabc"},
        {0xFFF, "0xfff"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(methodName(c.method), c.name);
    }
    EXPECT_EQ(className(Class::Request), "request");
    EXPECT_EQ(className(Class::Indication), "indication");
    EXPECT_EQ(className(Class::SuccessResponse), "success response");
    EXPECT_EQ(className(Class::ErrorResponse), "error response");
}

TEST(MessageView, Malformed) {
    // A valid Binding request with one 4-byte attribute, altered per case.
    const auto base = rfc5769::hexBytes(
        "00 01 00 08 21 12 a4 42 01 02 03 04 05 06 07 08 09 0a 0b 0c"
        "00 0d 00 04 00 00 02 58");
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        DecodeError error;
    };
    // Changes one byte of a copy, so the cases do not affect each other.
    auto with = [&](std::size_t at, std::uint8_t v) {
        auto b = base;
        b[at] = v;
        return b;
    };
    auto truncated = [&](std::size_t n) { return std::vector<std::uint8_t>(base.begin(), base.begin() + n); };
    // Offsets in the 28 bytes: type at 0, length at 2 with the value 8, cookie at 4, transaction
    // ID at 8, then the attribute's type at 20, its length at 22 and its value at 24. A case that
    // cuts the buffer to fewer than 20 bytes expects ShortHeader, even where the cookie is cut as
    // well.
    const Case kCases[] = {
        {"empty", {}, DecodeError::ShortHeader},
        {"19 bytes", truncated(19), DecodeError::ShortHeader},
        {"first bit set", with(0, 0x80), DecodeError::NotStun},
        {"second bit set", with(0, 0x40), DecodeError::NotStun},
        {"bad cookie", with(7, 0x43), DecodeError::BadMagicCookie},
        {"header only, cookie cut", truncated(7), DecodeError::ShortHeader},
        {"length not a multiple of 4", with(3, 0x06), DecodeError::BadLength},
        {"length beyond the bytes", with(3, 0x0c), DecodeError::BadLength},
        {"bytes cut inside the attribute", truncated(26), DecodeError::BadLength},
        {"one byte short of the length", truncated(27), DecodeError::BadLength},
        {"attribute length beyond the message", with(23, 0x05), DecodeError::TruncatedAttribute},
        {"attribute length 0xffff", with(22, 0xff), DecodeError::TruncatedAttribute},
        // A zero length makes the value's bytes the next header, whose length runs past the end.
        {"next header's length beyond the message", with(23, 0x00), DecodeError::TruncatedAttribute},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto m = MessageView::parse(c.bytes);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.error);
        // An error needs a text of its own, whatever the wording.
        EXPECT_FALSE(describe(c.error).empty());
    }
}

TEST(MessageView, EveryStrictPrefixOfASampleFails) {
    const std::pair<const char*, std::vector<std::uint8_t>> kSamples[] = {
        {"request", rfc5769::sampleRequest()},
        {"IPv4 response", rfc5769::ipv4Response()},
        {"IPv6 response", rfc5769::ipv6Response()},
        {"long-term request", rfc5769::longTermRequest()},
    };
    for (const auto& [name, whole] : kSamples) {
        SCOPED_TRACE(name);
        // The whole sample has to parse first, or the failures below would say nothing about the
        // cut.
        ASSERT_TRUE(MessageView::parse(whole).has_value());
        // Below 20 bytes the header is incomplete; from there on the header's length promises more
        // than the buffer holds.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            // A copy of exactly n bytes, so that a read past them is a read past the buffer.
            const std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(MessageView::parse(prefix).has_value()) << n << " of " << whole.size() << " bytes";
        }
    }
}

TEST(MessageView, LengthBoundsTheMessage) {
    // Bytes after the length are not part of the message; a header alone is one.
    auto bytes = rfc5769::hexBytes("00 01 00 00 21 12 a4 42 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 06 00 00");
    const auto m = MessageView::parse(bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->bytes().size(), kHeaderSize);
    // The 4 bytes after the header would read as an empty USERNAME. Asking find matters here,
    // since valueOf gives the same result for an empty attribute as for none.
    EXPECT_FALSE(m->find(Attr::Username).has_value());
    int count = 0;
    // The comma expression counts and then returns true, which keeps the walk going.
    m->forEach([&](const AttributeView&) { return ++count, true; });
    EXPECT_EQ(count, 0);
}

TEST(XorAddress, DecodeErrors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> value;
        AddressError error;
    };
    // A value is a zero byte, the family (1 for IPv4, 2 for IPv6), a 2-byte port and the address,
    // so only 8 and 20 bytes can be right. The unknown families come with a valid IPv4 size, which
    // leaves the family as the only thing wrong.
    const Case kCases[] = {
        {"empty", {}, AddressError::BadSize},
        {"3 bytes", {0, 1, 0}, AddressError::BadSize},
        {"family 0", {0, 0, 0, 0, 1, 2, 3, 4}, AddressError::BadFamily},
        {"family 3", {0, 3, 0, 0, 1, 2, 3, 4}, AddressError::BadFamily},
        {"ipv4 short", {0, 1, 0, 0, 1, 2, 3}, AddressError::BadSize},
        {"ipv4 long", {0, 1, 0, 0, 1, 2, 3, 4, 5}, AddressError::BadSize},
        {"ipv4 family, ipv6 size", std::vector<std::uint8_t>{0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                             14, 15, 16},
         AddressError::BadSize},
        {"ipv6 family, ipv4 size", {0, 2, 0, 0, 1, 2, 3, 4}, AddressError::BadSize},
        {"ipv6 short", {0, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, AddressError::BadSize},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto a = decodeXorAddress(c.value, kTid);
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(a.error(), c.error);
    }
}

TEST(XorAddress, RoundTrip) {
    for (const std::string_view text : {"192.0.2.1", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::1",
                                        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:198.51.100.7"}) {
        // The port is masked with the cookie's upper half, 0x2112: 0 goes out as 0x2112, 3478 as
        // 0x2c84 and 65535 as 0xdeed. The mask is not zero, so the wire value differs from the
        // port for any port.
        for (const std::uint16_t port : {std::uint16_t{0}, std::uint16_t{3478}, std::uint16_t{65535}}) {
            SCOPED_TRACE(std::string(text) + " " + std::to_string(port));
            const TransportAddress a{*parseIp(text), port};
            std::array<std::uint8_t, 20> out{};
            const std::size_t n = encodeXorAddress(out, a, kTid);
            // ASSERT, because n bounds the bytes decoded next.
            ASSERT_EQ(n, a.ip.is4() ? 8u : 20u);
            EXPECT_EQ(n, xorAddressSize(a));
            const auto back = decodeXorAddress(std::span(out).first(n), kTid);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, a);
            // The port and address on the wire are not the plain ones.
            EXPECT_NE(load16(out, 2), port);
        }
    }
}

TEST(DataIndication, HeaderParsesWithPeerAndData) {
    for (const std::string_view peerText : {"198.51.100.1", "2001:db8::2"}) {
        for (const std::size_t length : {0u, 1u, 5u, 8u, 1500u}) {
            SCOPED_TRACE(std::string(peerText) + " " + std::to_string(length));
            const TransportAddress peer{*parseIp(peerText), 50000};
            std::vector<std::uint8_t> data(length);
            // Neighbouring bytes differ, so data shifted by a byte is noticed; the values wrap at
            // 256.
            for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
            // Everything before the data: the 20-byte message header, XOR-PEER-ADDRESS with 4 + 8
            // or 4 + 20 bytes, and DATA's own 4-byte header, which makes 36 for an IPv4 peer and
            // 48 for an IPv6 one.
            const std::size_t header = dataIndicationHeaderSize(peer);
            // The filler is not zero, so a header byte that is left unwritten does not pass for a
            // zero.
            std::vector<std::uint8_t> out(header + ((length + 3) & ~std::size_t{3}), 0xee);
            // Takes the length without padding and writes both lengths from it: 5 bytes to an IPv4
            // peer make a 44-byte message with 24 in the message header and 5 in DATA.
            writeDataIndicationHeader(out, kTid, peer, length);
            std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
            // The function writes only the header, so the data and its padding are up to the
            // caller.
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(header + length), out.end(), 0);

            const auto m = MessageView::parse(out);
            ASSERT_TRUE(m.has_value());
            // Equal only when the message length counts the padding.
            EXPECT_EQ(m->bytes().size(), out.size());
            EXPECT_TRUE(m->is(Method::Data, Class::Indication));
            EXPECT_TRUE(std::equal(kTid.begin(), kTid.end(), m->transactionId().begin()));
            const auto p = decodeXorAddress(valueOf(*m, Attr::XorPeerAddress), m->transactionId());
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(*p, peer);
            // The exact data without padding; for length 0 the count below shows that an empty
            // DATA is still present.
            EXPECT_EQ(valueOf(*m, Attr::Data), data);
            int count = 0;
            m->forEach([&](const AttributeView&) { return ++count, true; });
            EXPECT_EQ(count, 2);
        }
    }
}

}  // namespace
}  // namespace zjo::turn
