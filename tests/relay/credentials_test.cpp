/*
 * Pins how a time-windowed username and a shared secret become a long-term key. The expiry is read
 * from the username up to its first colon, the password is the Base64 of an HMAC-SHA1 over the
 * whole username, and the key is an MD5 over username, realm and password. credentialCheck joins
 * these steps and writes diagnostics, which the tests capture; previousSecretCheck derives its key
 * in the same way from another secret. Time is passed in, so no test depends on the real clock.
 */
#include "relay/credentials.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "crypto/crypto.hpp"
#include "support/capture.hpp"

namespace zjo::relay {
namespace {

TEST(Credentials, ParseExpiry) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string_view username;
        std::optional<std::int64_t> expiry;
    };
    // A sign and leading zeros are accepted, and the limits of a signed 64-bit number are exact:
    // one past either end gives no value instead of wrapping. Only what stands before the first
    // colon is parsed, and all of it must be digits after the sign, so a space there refuses the
    // username.
    const Case kCases[] = {
        {"1700000000", 1700000000},
        {"1700000000:alice", 1700000000},
        {"1700000000:", 1700000000},
        {"12:34:56", 12},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"0000000000000000000000000009", 9},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", kMax},
        {"+9223372036854775807", kMax},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {":1700000000", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+:1", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 1700000000", std::nullopt},
        {"1700000000 ", std::nullopt},
        {"1700000000 :alice", std::nullopt},
        {"1 700", std::nullopt},
        {"1_700", std::nullopt},
        {"0x10", std::nullopt},
        {"1e5", std::nullopt},
        {"alice", std::nullopt},
        {"\xef\xbc\x91", std::nullopt},  // a full-width digit
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.username));
        EXPECT_EQ(parseExpiry(c.username), c.expiry);
    }
}

TEST(Credentials, PasswordAndKey) {
    // HMAC-SHA1 of this message under "key" is de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9.
    EXPECT_EQ(password("key", "The quick brown fox jumps over the lazy dog"), "3nybhbi3iqa8ino29wqQcBydtNk=");
    const std::string p = password("shared-secret", "1700000000:alice");
    EXPECT_EQ(p, "iyZkHzHakdkQ4e1C19e4QYZVluU=");
    // HMAC-SHA1 gives 20 bytes, which Base64 writes as 7 groups of 4 characters, the last one
    // ending in a single "=".
    EXPECT_EQ(p.size(), 28u);
    EXPECT_EQ(crypto::hex(longTermKey("1700000000:alice", "zjorvane", "pass")), "08ad46605ad11c8f43efeb1064bc40aa");
    EXPECT_EQ(crypto::hex(longTermKey("1700000000:alice", "zjorvane", p)), "e950ece3672135150e9c796a76981623");
    // Without its closing "=" the password gives another key.
    EXPECT_NE(longTermKey("1700000000:alice", "zjorvane", p.substr(0, 27)),
              longTermKey("1700000000:alice", "zjorvane", p));
}

TEST(Credentials, CheckAgainstTheClock) {
    // The clock is in milliseconds and the usernames are in seconds. The extra 999 ms show that
    // the clock is cut to seconds first: 1800000000 is still accepted in its own second, and
    // 1799999999 is not.
    const std::int64_t nowMs = 1'800'000'000'999;
    test::DiagCapture diag;
    const auto check = credentialCheck("shared-secret", diag.channel());
    const TransportAddress client{*parseIp("1.2.3.4"), 5};
    struct Case {
        std::string username;
        bool accepted;
        std::string line;  // the error line of a refusal
    };
    const Case kCases[] = {
        {"1800000000", true, ""},
        {"1800000000:alice", true, ""},
        {"+1800000001", true, ""},
        {"4102444800:in 2100", true, ""},
        {"9223372036854775807", true, ""},
        {"1799999999", false, "Expired time-windowed username \"1799999999\""},
        {"1799999999:bob", false, "Expired time-windowed username \"1799999999:bob\""},
        {"-1", false, "Expired time-windowed username \"-1\""},
        {"abc", false, "Invalid time-windowed username \"abc\""},
        {":1800000001", false, "Invalid time-windowed username \":1800000001\""},
        {"1 800000001", false, "Invalid time-windowed username \"1 800000001\""},
        {"99999999999999999999", false, "Invalid time-windowed username \"99999999999999999999\""},
        {"x\"y\\z\n", false, "Invalid time-windowed username \"x\\\"y\\\\z\\n\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.username);
        // One capture serves all the rows, so it is emptied first; otherwise the lines of earlier
        // refusals would be counted again.
        diag.clear();
        const auto key = check(c.username, "zjorvane", client, nowMs);
        // Asserted, not just expected, because the accepted branch dereferences the key.
        ASSERT_EQ(key.has_value(), c.accepted);
        if (c.accepted) {
            // The key depends on the full username, suffix included, and not on the expiry alone.
            // An accepted username writes nothing at this level.
            EXPECT_EQ(*key, longTermKey(c.username, "zjorvane", password("shared-secret", c.username)));
            EXPECT_TRUE(diag.raw().empty());
        } else {
            EXPECT_EQ(diag.messages(), std::vector<std::string>{c.line});
        }
    }
    // One key worked out apart from the code: MD5 of
    // "1800000000:alice:zjorvane:" and Base64(HMAC-SHA1(secret, username)).
    EXPECT_EQ(crypto::hex(*check("1800000000:alice", "zjorvane", client, nowMs)), "18155f6d6ac482f24920f59e19114c12");
    // The realm given enters the key; it is not compared with any other.
    EXPECT_EQ(*check("1800000000", "elsewhere", client, nowMs),
              longTermKey("1800000000", "elsewhere", password("shared-secret", "1800000000")));
}

TEST(Credentials, TraceLineOnlyAtTraceLevel) {
    // The username expires at second 10 and the clock stands at 0, so it is accepted and no
    // refusal line can mix with the trace. The level is raised after the check was made, which
    // shows that it is looked up on each call.
    test::DiagCapture diag(log::Level::Debug);
    const auto check = credentialCheck("s", diag.channel());
    const TransportAddress client{*parseIp("1.2.3.4"), 5};
    (void)check("10:a\"b", "zjorvane", client, 0);
    EXPECT_TRUE(diag.raw().empty());
    diag.setLevel(log::Level::Trace);
    (void)check("10:a\"b", "zjorvane", client, 0);
    const auto raw = diag.raw();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(diag.messages("TRACE"),
              std::vector<std::string>{"Authentication username=\"10:a\\\"b\" realm=\"zjorvane\" srcAddr=1.2.3.4:5"});
    // The raw line ends with the client's port and one newline, with nothing after them.
    EXPECT_EQ(raw[0].substr(raw[0].size() - 2), "5\n");
}

// The previous secret's check derives its key the same way, from its own
// secret, and refuses the same usernames.
TEST(Credentials, PreviousSecretCheck) {
    const std::int64_t nowMs = 1'800'000'000'999;
    const auto check = previousSecretCheck("old-secret");
    const TransportAddress client{*parseIp("1.2.3.4"), 5};
    EXPECT_EQ(*check("1800000000:alice", "zjorvane", client, nowMs),
              longTermKey("1800000000:alice", "zjorvane", password("old-secret", "1800000000:alice")));
    // The same username under another secret must give another key, or the comparison above would
    // prove little.
    EXPECT_NE(*check("1800000000:alice", "zjorvane", client, nowMs),
              longTermKey("1800000000:alice", "zjorvane", password("new-secret", "1800000000:alice")));
    EXPECT_FALSE(check("1799999999", "zjorvane", client, nowMs));
    EXPECT_FALSE(check("abc", "zjorvane", client, nowMs));
}

}  // namespace
}  // namespace zjo::relay
