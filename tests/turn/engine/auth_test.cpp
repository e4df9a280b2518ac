/*
 * Checks how a nonce is built from a key, a time and a client's scope, and when it is accepted
 * again. Keys, times and addresses are fixed, so each nonce can be reproduced. The layout test
 * takes a nonce apart and recomputes its MAC; the other two issue one good nonce and then vary the
 * scope, the time or the text given to validNonce.
 */
#include "turn/engine/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/endian.hpp"
#include "crypto/crypto.hpp"
#include "support/turn_client.hpp"

namespace zjo::turn {
namespace {

// Different fill values give different keys, which is how a second relay is imitated below.
NonceKey keyOf(std::uint8_t fill) {
    NonceKey k;
    k.fill(fill);
    return k;
}

const NonceScope kScope{ClientTransport::Udp, test::addr("192.0.2.7", 40001)};

TEST(Nonce, EightyLowerHexOfTimeAndMacOfTimeAndScope) {
    const auto key = keyOf(7);
    const std::int64_t at = 1'800'000'123'456;
    const std::string nonce = issueNonce(key, at, kScope);
    // Eight bytes of time and 32 of MAC make 40 bytes, hence 80 digits. A failure stops the test
    // before the decoded value is dereferenced.
    ASSERT_TRUE(test::onlyOf(nonce, test::kLowerHex, 80)) << nonce;
    const auto raw = *crypto::fromHex(nonce);
    EXPECT_EQ(load64(raw, 0), static_cast<std::uint64_t>(at));
    // Time, protocol number (17: UDP), address length, address, port.
    std::vector<std::uint8_t> covered(raw.begin(), raw.begin() + 8);
    // The port goes in high byte first: 40001 is 0x9c41.
    for (const int b : {17, 4, 192, 0, 2, 7, 0x9c, 0x41}) covered.push_back(static_cast<std::uint8_t>(b));
    const auto mac = crypto::hmacSha256(key, covered);
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), raw.begin() + 8));
    // The same nonce worked out apart from the code: the time, then
    // HMAC-SHA256 over the time and the scope above.
    EXPECT_EQ(nonce, "000001a3185e32409ef354b00f4f961004edb0576e87b6e1b9ec1ba6455fcfa6c22dfed29ccb4869");
}

// A nonce is good only for the transport and transport address it was
// issued to; the IPv4-mapped form of an address is that address.
TEST(Nonce, BoundToTheClientsTransportAddress) {
    const auto key = keyOf(7);
    const std::int64_t at = 1'800'000'000'000;
    const std::string nonce = issueNonce(key, at, kScope);
    struct Case {
        const char* name;
        NonceScope from;
        bool valid;
    };
    // The last address, c000:207::, starts with the bytes c0 00 02 07, the same as 192.0.2.7.
    // Comparing only four bytes would take it for the same client.
    const Case kCases[] = {
        {"the same", kScope, true},
        {"IPv4-mapped form", {ClientTransport::Udp, test::addr("::ffff:192.0.2.7", 40001)}, true},
        {"over TCP", {ClientTransport::Tcp, kScope.client}, false},
        {"another IP", {ClientTransport::Udp, test::addr("192.0.2.8", 40001)}, false},
        {"another port", {ClientTransport::Udp, test::addr("192.0.2.7", 40002)}, false},
        {"IPv6 beginning with its bytes", {ClientTransport::Udp, test::addr("c000:207::", 40001)}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validNonce(key, nonce, at, c.from), c.valid);
    }
}

TEST(Nonce, Validation) {
    const auto key = keyOf(7);
    const std::int64_t issued = 1'800'000'000'000;
    const std::string good = issueNonce(key, issued, kScope);
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // The replacement always differs from the old digit. It falls in the MAC, so the time stays
    // intact and only the MAC check can refuse it.
    std::string lastDigit = good;
    lastDigit.back() = lastDigit.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string nonce;
        std::int64_t now;
        bool valid;
    };
    // Times are in milliseconds and the one-hour limit is inclusive: an age of 3,600,000 passes
    // and 3,600,001 does not. For the nonce issued in the future the age is -5000, which must not
    // be treated as a huge unsigned number. The malformed texts at the end must yield false
    // instead of being read as a time and a MAC: 78 digits give 39 bytes, and 79 do not make whole
    // bytes.
    const Case kCases[] = {
        {"at issue", good, issued, true},
        {"upper case", upper, issued + 1000, true},
        {"59 minutes old", good, issued + 59 * 60'000, true},
        {"exactly one hour old", good, issued + 3'600'000, true},
        {"one hour and a millisecond old", good, issued + 3'600'001, false},
        {"61 minutes old", good, issued + 61 * 60'000, false},
        {"issued in the future", good, issued - 5'000, true},
        {"last digit changed", lastDigit, issued, false},
        {"another relay's key", issueNonce(keyOf(8), issued, kScope), issued, false},
        {"one byte short", good.substr(0, 78), issued, false},
        {"one byte long", good + "00", issued, false},
        {"odd length", good.substr(0, 79), issued, false},
        {"not hexadecimal", std::string(80, 'g'), issued, false},
        {"empty", "", issued, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validNonce(key, c.nonce, c.now, kScope), c.valid);
    }
}

}  // namespace
}  // namespace zjo::turn
