#include "relay/peer_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zjo::relay {
namespace {

struct Row {
    const char* ip;
    bool blockedStrict;   // allowPrivate false
    bool blockedAllowed;  // allowPrivate true
};

constexpr Row kRows[] = {
    {"127.0.0.1", true, true},
    {"127.255.255.254", true, true},
    {"::1", true, true},
    {"::ffff:127.0.0.1", true, true},
    {"::7f00:1", false, false},  // IPv4-compatible form of 127.0.0.1
    {"0.0.0.0", true, true},
    {"::", true, true},
    {"::ffff:0.0.0.0", true, true},
    {"0.0.0.1", false, false},
    {"224.0.0.1", true, true},
    {"239.255.255.250", true, true},
    {"ff02::1", true, true},
    {"ff05::2", true, true},
    {"169.254.1.1", true, true},
    {"fe80::1", true, true},
    {"febf::1", true, true},
    {"fec0::1", false, false},
    {"10.1.2.3", true, false},
    {"172.16.0.1", true, false},
    {"172.31.255.255", true, false},
    {"172.32.0.1", false, false},
    {"192.168.1.1", true, false},
    {"::ffff:192.168.1.1", true, false},
    {"fc00::1", true, false},
    {"fd00::1", true, false},
    {"100.64.0.1", true, false},
    {"100.127.255.255", true, false},
    {"::ffff:100.64.0.1", true, false},
    {"100.63.255.255", false, false},
    {"100.128.0.0", false, false},
    {"203.0.113.7", false, false},
    {"255.255.255.255", false, false},
    {"240.0.0.1", false, false},
    {"64:ff9b::a00:1", false, false},  // NAT64 form of 10.0.0.1
    {"172.15.255.255", false, false},
    {"192.169.0.1", false, false},
    {"169.255.0.1", false, false},
    {"223.255.255.255", false, false},
    {"fe7f::1", false, false},
    {"fec0::", false, false},
    {"fe00::1", false, false},
    {"fb00::1", false, false},
    {"::2", false, false},
    {"2001:db8::1", false, false},
};

// The IPv4-mapped form of a 4-byte address, as it arrives with family 0x02.
std::array<std::uint8_t, 16> mapped(std::span<const std::uint8_t> v4) {
    std::array<std::uint8_t, 16> b{};
    b[10] = b[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    return b;
}

TEST(PeerPolicy, BlockedPeerInBothSettings) {
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.ip);
        const auto ip = parseIp(r.ip);
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(blockedPeer(ip->bytes(), false), r.blockedStrict);
        EXPECT_EQ(blockedPeer(ip->bytes(), true), r.blockedAllowed);
        if (ip->size() == 4) {
            // The same address in its 16-byte IPv4-mapped form.
            const auto m = mapped(ip->bytes());
            EXPECT_EQ(blockedPeer(m, false), r.blockedStrict);
            EXPECT_EQ(blockedPeer(m, true), r.blockedAllowed);
        }
    }
}

TEST(PeerPolicy, CallbackIgnoresTheClient) {
    const TransportAddress kClients[] = {
        {*parseIp("127.0.0.1"), 1}, {*parseIp("10.0.0.1"), 2}, {*parseIp("203.0.113.9"), 3}, {*parseIp("::1"), 4}};
    for (const bool allowPrivate : {false, true}) {
        const auto permit = permissionCallback(allowPrivate);
        for (const auto& r : kRows) {
            SCOPED_TRACE(std::string(r.ip) + (allowPrivate ? " allowed" : " strict"));
            const auto ip = *parseIp(r.ip);
            for (const auto& client : kClients)
                EXPECT_EQ(permit(client, ip), !(allowPrivate ? r.blockedAllowed : r.blockedStrict));
        }
    }
}

TEST(PeerPolicy, OwnAddressesAreTheListeningPortOfEachAddress) {
    const auto own = ownAddressCheck(
        3478, [] { return std::vector<IpAddress>{*parseIp("192.0.2.10"), *parseIp("::ffff:10.0.0.5")}; }, 10'000,
        [] { return std::int64_t{0}; });
    struct Case {
        const char* ip;
        std::uint16_t port;
        bool own;
    };
    const Case kCases[] = {
        {"192.0.2.10", 3478, true},
        {"::ffff:192.0.2.10", 3478, true},  // the IPv4-mapped form is the same address
        {"10.0.0.5", 3478, true},
        {"192.0.2.10", 49160, false},  // a relayed port at the relay's address
        {"192.0.2.10", 3479, false},
        {"192.0.2.11", 3478, false},
        {"203.0.113.7", 3478, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        EXPECT_EQ(own(TransportAddress{*parseIp(c.ip), c.port}), c.own);
    }
}

// Addresses the machine gains while the relay runs are its own from the next
// reading on, and those it loses stop being so; the reading is redone only
// when a check of the listening port finds it too old.
TEST(PeerPolicy, OwnAddressesFollowTheMachine) {
    // README: an address gained while running counts at most 10 seconds later.
    EXPECT_EQ(kOwnAddressesRefreshMs, 10'000);
    std::vector<IpAddress> machine{*parseIp("192.0.2.10")};
    int reads = 0;
    std::int64_t now = 1000;
    const auto own = ownAddressCheck(
        3478,
        [&] {
            ++reads;
            return machine;
        },
        kOwnAddressesRefreshMs, [&] { return now; });
    const auto at = [](const char* ip, std::uint16_t port = 3478) { return TransportAddress{*parseIp(ip), port}; };
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(own(at("192.0.2.10")));

    machine = {*parseIp("198.51.100.4")};  // a new lease
    now += 9'999;
    EXPECT_FALSE(own(at("198.51.100.4")));
    EXPECT_EQ(reads, 1);
    now += 1;
    EXPECT_FALSE(own(at("198.51.100.4", 49160)));  // other ports are not checked
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(own(at("::ffff:198.51.100.4")));
    EXPECT_FALSE(own(at("192.0.2.10")));
    EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace zjo::relay
