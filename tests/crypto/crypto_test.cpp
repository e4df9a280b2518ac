// Known-answer tests for the digests and encodings. The tables depend on
// crypto.hpp alone, so every backend (libcrypto, CNG) runs the same vectors.
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zjo::crypto::bytesOf;

// Local helpers, so that a fault in hex() or fromHex() cannot hide one in a digest.
std::string toHex(std::span<const std::uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    // The upper half of the byte comes first: 0x5a gives 5 from the shift and a from the mask.
    // Both indexes stay within 0 to 15.
    for (const std::uint8_t c : b) s.push_back(kDigits[c >> 4]), s.push_back(kDigits[c & 15]);
    return s;
}

// The parentheses matter: braces would choose the initializer-list constructor and treat n and b
// as two elements.
std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

// Both ends are included, so counting(0x01, 0x19) gives 25 bytes.
std::vector<std::uint8_t> counting(std::uint8_t from, std::uint8_t to) {
    std::vector<std::uint8_t> v;
    // The counter is wider than a byte so that the loop can end at 0xff; a byte would wrap from
    // 255 to 0 and never exceed the limit.
    for (unsigned b = from; b <= to; ++b) v.push_back(static_cast<std::uint8_t>(b));
    return v;
}

// Copies the characters without a terminating NUL, which would change a digest: "Jefe" is a key of
// four bytes.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// Serves both hash functions. A row owns its key and data, so the tables can be returned by value;
// name points to a string literal.
struct HmacCase {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string digest;  // hexadecimal; shorter than the digest for a truncated output
};

// RFC 2202 §3, plus the empty key and message.
std::vector<HmacCase> hmacSha1Cases() {
    // Keys of 80 bytes are longer than the 64-byte block of SHA-1, so HMAC hashes them first,
    // while shorter keys are filled up with zeros. The empty row passes spans whose pointer may be
    // null, which the backend has to accept.
    return {
        {"rfc2202 1", repeat(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"rfc2202 2", text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"rfc2202 3", repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"rfc2202 4", counting(0x01, 0x19), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"rfc2202 5", repeat(0x0c, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"rfc2202 6", repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"rfc2202 7", repeat(0xaa, 80),
         text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"empty key and data", {}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    };
}

// RFC 4231 §4 (case 5 is truncated to 128 bits), plus the empty key and message.
std::vector<HmacCase> hmacSha256Cases() {
    // SHA-256 also works on blocks of 64 bytes. A key of 131 bytes fills two blocks and three
    // bytes more, so hashing the key itself runs over several blocks.
    return {
        {"rfc4231 1", repeat(0x0b, 20), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 2", text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"rfc4231 4", counting(0x01, 0x19), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"rfc4231 5", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"rfc4231 6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"rfc4231 7", repeat(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
              "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and data", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
}

TEST(Crypto, HmacSha1Vectors) {
    // The returned vector lives until the loop ends, because the range expression is bound to a
    // reference for that time.
    for (const auto& c : hmacSha1Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toHex(zjo::crypto::hmacSha1(c.key, c.data)).substr(0, c.digest.size()), c.digest);
    }
}

TEST(Crypto, HmacSha256Vectors) {
    for (const auto& c : hmacSha256Cases()) {
        SCOPED_TRACE(c.name);
        // The computed digest is cut to the length of the expected one: for the truncated row the
        // 64 digits become 32, which are the first 16 bytes.
        EXPECT_EQ(toHex(zjo::crypto::hmacSha256(c.key, c.data)).substr(0, c.digest.size()), c.digest);
    }
}

// RFC 1321 appendix A.5.
TEST(Crypto, Md5Vectors) {
    // The lengths matter for the padding. 62 characters leave no room in a 64-byte block for the
    // end mark and the 8-byte length, so a second block is needed; 80 characters fill more than
    // one block by themselves.
    constexpr std::pair<std::string_view, std::string_view> kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, digest] : kCases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(toHex(zjo::crypto::md5(bytesOf(input))), digest);
    }
}

// RFC 4648 §10, and bytes that reach the last two letters of the alphabet.
TEST(Crypto, Base64Vectors) {
    // One byte left over gives two letters and "==", two bytes give three letters and "=". For fb
    // ff the bits split into 62, 63 and, filled with two zero bits, 60, which are "+", "/" and
    // "8".
    const std::pair<std::vector<std::uint8_t>, std::string_view> kCases[] = {
        {text(""), ""},
        {text("f"), "Zg=="},
        {text("fo"), "Zm8="},
        {text("foo"), "Zm9v"},
        {text("foob"), "Zm9vYg=="},
        {text("fooba"), "Zm9vYmE="},
        {text("foobar"), "Zm9vYmFy"},
        {{0xff, 0xfe, 0xfd}, "//79"},
        {{0xfb, 0xff}, "+/8="},
        {{0x00}, "AA=="},
    };
    for (const auto& [input, encoded] : kCases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(zjo::crypto::base64(input), encoded);
    }
}

TEST(Crypto, HexRoundTrip) {
    // Holds each byte value once, so 256 bytes become 512 digits and each digit occurs in both
    // halves of a byte.
    const std::vector<std::uint8_t> all = counting(0x00, 0xff);
    const std::string h = zjo::crypto::hex(all);
    ASSERT_EQ(h.size(), 512u);
    EXPECT_EQ(h.substr(0, 8), "00010203");
    EXPECT_EQ(h.substr(h.size() - 8), "fcfdfeff");
    // A round trip alone would not notice a mistake made alike in both directions; the fixed
    // digits checked above tie hex() to known text.
    EXPECT_EQ(zjo::crypto::fromHex(h), all);
    EXPECT_EQ(zjo::crypto::hex({}), "");
}

TEST(Crypto, FromHex) {
    struct Case {
        std::string_view text;
        // An empty optional means the text was refused, whereas an empty vector is the proper
        // result for empty text.
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    // "0x12", "12 3" and " 123" have an even length, so it is the check of each character that has
    // to refuse them. "0g" and "g0" put the bad character in either half of a byte.
    const Case kCases[] = {
        {"", std::vector<std::uint8_t>{}},
        {"00ff", std::vector<std::uint8_t>{0x00, 0xff}},
        {"ABCDEF", std::vector<std::uint8_t>{0xab, 0xcd, 0xef}},
        {"aBcD", std::vector<std::uint8_t>{0xab, 0xcd}},
        {"abc", std::nullopt},    // odd length
        {"0g", std::nullopt},     // not a digit
        {"g0", std::nullopt},
        {"0x12", std::nullopt},
        {"12 3", std::nullopt},
        {" 123", std::nullopt},
        {"@@", std::nullopt},     // the characters next to the digit ranges
        {"//", std::nullopt},
        {"::", std::nullopt},
        {"``", std::nullopt},
        {"GG", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(zjo::crypto::fromHex(c.text), c.bytes);
    }
}

TEST(Crypto, ConstantTimeEqual) {
    const std::vector<std::uint8_t> a = repeat(0x5a, 20);
    std::vector<std::uint8_t> lastDiffers = repeat(0x5a, 20), firstDiffers = repeat(0x5a, 20);
    // 5a and 5b differ only in the lowest bit, 5a and da only in the highest, so together the two
    // vectors cover both ends of the data and of a byte.
    lastDiffers[19] = 0x5b;
    firstDiffers[0] = 0xda;
    const std::vector<std::uint8_t> prefix = repeat(0x5a, 19);

    EXPECT_TRUE(zjo::crypto::constantTimeEqual(a, a));
    // A copy at another address must still be equal: the content counts, not the pointer.
    EXPECT_TRUE(zjo::crypto::constantTimeEqual(a, std::vector<std::uint8_t>(a)));
    EXPECT_TRUE(zjo::crypto::constantTimeEqual({}, {}));
    EXPECT_FALSE(zjo::crypto::constantTimeEqual(a, lastDiffers));
    EXPECT_FALSE(zjo::crypto::constantTimeEqual(a, firstDiffers));
    // The 19 bytes both have are the same, so only the length can tell them apart. Both orders are
    // tried, as neither may read beyond the shorter span.
    EXPECT_FALSE(zjo::crypto::constantTimeEqual(a, prefix));
    EXPECT_FALSE(zjo::crypto::constantTimeEqual(prefix, a));
    EXPECT_FALSE(zjo::crypto::constantTimeEqual(a, {}));
}

TEST(Crypto, RandomBytesFillAndDiffer) {
    // 64 bytes left all zero, or two draws alike, happen by chance with
    // probability 2^-512: a failure here is a fault, not bad luck.
    std::array<std::uint8_t, 64> first{}, second{};
    ASSERT_TRUE(zjo::crypto::randomBytes(first).has_value());
    ASSERT_TRUE(zjo::crypto::randomBytes(second).has_value());
    // The arrays start out as zeros, so a call that reports success without writing anything is
    // caught here.
    EXPECT_NE(first, (std::array<std::uint8_t, 64>{}));
    EXPECT_NE(first, second);

    // The whole span is written, not only its start.
    std::vector<std::uint8_t> big(4096, 0);
    ASSERT_TRUE(zjo::crypto::randomBytes(big).has_value());
    std::size_t zerosAtEnd = 0;
    // Among 64 random bytes about a quarter of one zero is expected (64/256), while an end that
    // was never written would give 64. The limit of 16 lies far from both.
    for (std::size_t i = big.size() - 64; i < big.size(); ++i) zerosAtEnd += big[i] == 0;
    EXPECT_LT(zerosAtEnd, 16u);

    // A request for no bytes has to succeed, even though the span may carry a null pointer.
    EXPECT_TRUE(zjo::crypto::randomBytes({}).has_value());
}

}  // namespace
