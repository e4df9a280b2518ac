/*
 * Tests which peers the relay may reach. blockedPeer holds the fixed refusals and is checked
 * against a table of addresses with private peers refused and allowed; permissionCallback must
 * give the opposite answer for the same table, then also apply the operator's allow and deny
 * ranges, which parsePeerRanges reads from text. The last tests cover ownAddressCheck, which
 * recognises the relay's own listening addresses and is driven here by a made-up address list and
 * clock.
 */
#include "relay/peer_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zjo::relay {
namespace {

// One address with the answer expected under each setting. A row that is true in both is refused
// whatever the setting; one that differs is a private address.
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
        // Both forms must get the same answer, or a client could reach a refused IPv4 peer by
        // writing it as IPv6.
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
    // The clients include loopback and private addresses, to show that where a request comes from
    // neither opens nor closes a peer. The callback says what is permitted, hence the negation of
    // the blocked columns.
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

// Writes the ranges back as a comma-separated list, so a table row can state the expected result
// as text. No ranges give an empty string.
std::string joined(const std::vector<PeerRange>& ranges) {
    std::string out;
    for (const auto& r : ranges) out.append(out.empty() ? "" : ",").append(r.toString());
    return out;
}

TEST(PeerRanges, ParseGoodLists) {
    struct Case {
        const char* list;
        const char* ranges;
    };
    const Case kCases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.0.0.0/8,192.0.2.0/24", "10.0.0.0/8,192.0.2.0/24"},
        {" 10.0.0.0/8 ,\t192.0.2.0/24 ", "10.0.0.0/8,192.0.2.0/24"},
        {"198.51.100.7", "198.51.100.7/32"},
        {"198.51.100.7/32", "198.51.100.7/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"::ffff:a00:0/104", "10.0.0.0/8"},
        {"::FFFF:192.0.2.1", "192.0.2.1/32"},
        {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
        {"::ffff:192.0.2.1/128", "192.0.2.1/32"},
        {"10.0.0.0/08", "10.0.0.0/8"},
        {"10.0.0.0/8,10.0.0.0/8", "10.0.0.0/8,10.0.0.0/8"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.list);
        const auto r = parsePeerRanges(c.list);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(joined(*r), c.ranges);
    }
}

TEST(PeerRanges, ParseBadLists) {
    struct Case {
        const char* list;
        const char* text;
    };
    const Case kCases[] = {
        {"", "an empty entry (a comma too many, or nothing between two)"},
        {" ", "an empty entry (a comma too many, or nothing between two)"},
        {"10.0.0.0/8,", "an empty entry (a comma too many, or nothing between two)"},
        {"10.0.0.0/8,,192.0.2.0/24", "an empty entry (a comma too many, or nothing between two)"},
        {"10.0.0/8", "\"10.0.0/8\" isn't an IPv4 range (a.b.c.d/n, or ::ffff:a.b.c.d/n)"},
        {"relay.example", "\"relay.example\" isn't an IPv4 range (a.b.c.d/n, or ::ffff:a.b.c.d/n)"},
        {"10.0.0.0 /8", "\"10.0.0.0 /8\" isn't an IPv4 range (a.b.c.d/n, or ::ffff:a.b.c.d/n)"},
        {"10.0.0.0/8;192.0.2.0/24", "\"10.0.0.0/8;192.0.2.0/24\": the prefix length must lie within 0-32"},
        {"10.0.0.0/33", "\"10.0.0.0/33\": the prefix length must lie within 0-32"},
        {"10.0.0.0/", "\"10.0.0.0/\": the prefix length must lie within 0-32"},
        {"10.0.0.0/-8", "\"10.0.0.0/-8\": the prefix length must lie within 0-32"},
        {"10.0.0.0/+8", "\"10.0.0.0/+8\": the prefix length must lie within 0-32"},
        {"10.0.0.0/0008", "\"10.0.0.0/0008\": the prefix length must lie within 0-32"},
        {"::ffff:10.0.0.0/8", "\"::ffff:10.0.0.0/8\": the prefix length must lie within 96-128"},
        {"::ffff:10.0.0.0/129", "\"::ffff:10.0.0.0/129\": the prefix length must lie within 96-128"},
        {"10.0.0.1/8", "\"10.0.0.1/8\" has bits set beyond its prefix length (the range would be 10.0.0.0/8)"},
        {"::ffff:192.0.2.1/120",
         "\"::ffff:192.0.2.1/120\" has bits set beyond its prefix length (the range would be 192.0.2.0/24)"},
        {"fc00::/7", "\"fc00::/7\" is IPv6; peers are IPv4 addresses (a.b.c.d/n, or ::ffff:a.b.c.d/n)"},
        {"::a00:0/104", "\"::a00:0/104\" is IPv6; peers are IPv4 addresses (a.b.c.d/n, or ::ffff:a.b.c.d/n)"},
        // A bad entry anywhere refuses the whole list.
        {"10.0.0.0/8,10.0.0/16", "\"10.0.0/16\" isn't an IPv4 range (a.b.c.d/n, or ::ffff:a.b.c.d/n)"},
        {"a\"b\n", "\"a\\\"b\\n\" isn't an IPv4 range (a.b.c.d/n, or ::ffff:a.b.c.d/n)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.list);
        const auto r = parsePeerRanges(c.list);
        // If a bad list is accepted, the failure shows the ranges it was read as.
        ASSERT_FALSE(r.has_value()) << joined(*r);
        EXPECT_EQ(r.error().text, c.text);
    }
}

// The callback with the operator's ranges: deny wins, allow limits, the fixed
// refusals stay whatever the ranges say, an address and its mapped form are
// one peer.
TEST(PeerRanges, Decisions) {
    // An empty allow or deny means that no such ranges are set, not that a list matches nothing.
    // Without allow ranges a peer is permitted unless something refuses it; with them it must also
    // lie inside one.
    struct Case {
        const char* allow;
        const char* deny;
        bool allowPrivate;
        const char* peer;
        bool permitted;
    };
    const Case kCases[] = {
        // Allow only.
        {"198.51.100.0/24", "", true, "198.51.100.7", true},
        {"198.51.100.0/24", "", true, "::ffff:198.51.100.7", true},
        {"198.51.100.0/24", "", true, "198.51.101.7", false},
        {"198.51.100.0/24", "", true, "203.0.113.7", false},
        {"198.51.100.0/24,203.0.113.7", "", true, "203.0.113.7", true},
        {"198.51.100.0/24,203.0.113.7", "", true, "203.0.113.8", false},
        {"::ffff:198.51.100.0/120", "", true, "198.51.100.255", true},
        // Deny only.
        {"", "198.51.100.0/24", true, "198.51.100.7", false},
        {"", "198.51.100.0/24", true, "::ffff:198.51.100.7", false},
        {"", "198.51.100.0/24", true, "198.51.99.255", true},
        {"", "198.51.100.0/24", true, "203.0.113.7", true},
        {"", "0.0.0.0/0", true, "203.0.113.7", false},
        // Both: deny wins inside allow.
        {"10.0.0.0/8", "10.1.0.0/16", true, "10.2.3.4", true},
        {"10.0.0.0/8", "10.1.0.0/16", true, "10.1.3.4", false},
        {"10.0.0.0/8", "10.1.0.0/16", true, "203.0.113.7", false},
        {"10.1.0.0/16", "10.1.0.0/16", true, "10.1.3.4", false},
        // The fixed refusals whatever the ranges allow.
        {"0.0.0.0/0", "", true, "127.0.0.1", false},
        {"127.0.0.0/8", "", true, "127.0.0.1", false},
        {"169.254.0.0/16", "", true, "169.254.1.1", false},
        {"224.0.0.0/4", "", true, "224.0.0.1", false},
        {"0.0.0.0/0", "", true, "::ffff:0.0.0.0", false},
        // Private peers stay refused without -allow-private, even when allowed here.
        {"10.0.0.0/8", "", false, "10.2.3.4", false},
        {"10.0.0.0/8", "", true, "10.2.3.4", true},
        {"", "203.0.113.0/24", false, "198.51.100.7", true},
        // An IPv6 peer is inside no range.
        {"0.0.0.0/0", "", true, "2001:db8::1", false},
        {"", "0.0.0.0/0", true, "2001:db8::1", true},
    };
    const TransportAddress client{*parseIp("192.0.2.99"), 4000};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.allow) + " | " + c.deny + " | " + c.peer + (c.allowPrivate ? "" : " strict"));
        // parsePeerRanges refuses an empty text, so an empty column leaves its list as it is by
        // default. Parsing it anyway would dereference a result without a value.
        PeerRanges ranges;
        if (*c.allow) ranges.allow = *parsePeerRanges(c.allow);
        if (*c.deny) ranges.deny = *parsePeerRanges(c.deny);
        EXPECT_EQ(permissionCallback(c.allowPrivate, ranges)(client, *parseIp(c.peer)), c.permitted);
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
    // Both the address and the port have to match. Another port at the same address belongs to
    // something else, such as a relayed allocation, and must stay reachable.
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
    // The two lambdas below hold these variables by reference, so the test changes the machine and
    // the time simply by assigning to them. They must outlive own.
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
    // The addresses are read once when the check is made, before anything is asked of it.
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(own(at("192.0.2.10")));

    machine = {*parseIp("198.51.100.4")};  // a new lease
    // The reading was made at 1000 and it is now 10999, an age of 9999 ms, one short of the limit.
    // The old list still counts, so the new address isn't recognised yet.
    now += 9'999;
    EXPECT_FALSE(own(at("198.51.100.4")));
    EXPECT_EQ(reads, 1);
    // Now 11000, so the age is exactly 10000 ms and the reading counts as too old. The next check
    // is still answered without a new one, because its port alone settles it.
    now += 1;
    EXPECT_FALSE(own(at("198.51.100.4", 49160)));  // other ports are not checked
    EXPECT_EQ(reads, 1);
    // The first check of the listening port since the limit was reached reads the list again. The
    // old address is then refused from that same reading, so the count rises by one and not by
    // two.
    EXPECT_TRUE(own(at("::ffff:198.51.100.4")));
    EXPECT_FALSE(own(at("192.0.2.10")));
    EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace zjo::relay
