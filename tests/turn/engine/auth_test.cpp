#include "turn/engine/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "common/endian.hpp"
#include "crypto/crypto.hpp"
#include "support/turn_client.hpp"

namespace zjo::turn {
namespace {

NonceKey keyOf(std::uint8_t fill) {
    NonceKey k;
    k.fill(fill);
    return k;
}

TEST(Nonce, EightyLowerHexOfTimeAndMac) {
    const auto key = keyOf(7);
    const std::int64_t at = 1'800'000'123'456;
    const std::string nonce = issueNonce(key, at);
    ASSERT_TRUE(test::onlyOf(nonce, test::kLowerHex, 80)) << nonce;
    const auto raw = *crypto::fromHex(nonce);
    EXPECT_EQ(load64(raw, 0), static_cast<std::uint64_t>(at));
    const auto mac = crypto::hmacSha256(key, std::span<const std::uint8_t>(raw.data(), 8));
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), raw.begin() + 8));
    // The same nonce worked out apart from the code: the time, then HMAC-SHA256 over it.
    EXPECT_EQ(nonce, "000001a3185e324048aacd68d3ef73d52af2da2813eef9b78c66c80d50a9dcd8a34c64246c1f8ee5");
}

TEST(Nonce, Validation) {
    const auto key = keyOf(7);
    const std::int64_t issued = 1'800'000'000'000;
    const std::string good = issueNonce(key, issued);
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string lastDigit = good;
    lastDigit.back() = lastDigit.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string nonce;
        std::int64_t now;
        bool valid;
    };
    const Case kCases[] = {
        {"at issue", good, issued, true},
        {"upper case", upper, issued + 1000, true},
        {"59 minutes old", good, issued + 59 * 60'000, true},
        {"exactly one hour old", good, issued + 3'600'000, true},
        {"one hour and a millisecond old", good, issued + 3'600'001, false},
        {"61 minutes old", good, issued + 61 * 60'000, false},
        {"issued in the future", good, issued - 5'000, true},
        {"last digit changed", lastDigit, issued, false},
        {"another relay's key", issueNonce(keyOf(8), issued), issued, false},
        {"one byte short", good.substr(0, 78), issued, false},
        {"one byte long", good + "00", issued, false},
        {"odd length", good.substr(0, 79), issued, false},
        {"not hexadecimal", std::string(80, 'g'), issued, false},
        {"empty", "", issued, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validNonce(key, c.nonce, c.now), c.valid);
    }
}

}  // namespace
}  // namespace zjo::turn
