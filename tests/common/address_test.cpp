/*
 * Checks how IP addresses are read, printed, compared and built from bytes, mostly with tables of
 * input and expected result. The recurring subject is the IPv4-mapped IPv6 address: it is stored
 * in 16 bytes and differs from the plain IPv4 address, yet prints like it and becomes equal to it
 * through canonical(). Printed text must also read back as the same canonical address.
 */
#include "common/address.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using zjo::IpAddress;
using zjo::parseIp;
using zjo::TransportAddress;

TEST(Address, ParseAndPrint) {
    struct Case {
        std::string_view in;
        std::size_t size;
        std::string_view printed;
    };
    constexpr Case kCases[] = {
        {"192.0.2.1", 4, "192.0.2.1"},
        {"0.0.0.0", 4, "0.0.0.0"},
        {"255.255.255.255", 4, "255.255.255.255"},
        {"10.0.0.10", 4, "10.0.0.10"},
        {"::", 16, "::"},
        {"::1", 16, "::1"},
        {"1::", 16, "1::"},
        {"2001:db8::1", 16, "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", 16, "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 16, "2001:db8::1"},
        {"2001:db8:1234:5678:11:2233:4455:6677", 16, "2001:db8:1234:5678:11:2233:4455:6677"},
        {"1:2:3:4:5:6:7:8", 16, "1:2:3:4:5:6:7:8"},
        {"fe80::1:2", 16, "fe80::1:2"},
        // The longest run of zero groups is shortened, the first of equal runs, never a single group.
        {"1:0:0:2:0:0:0:3", 16, "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", 16, "1::2:0:0:3:4"},
        {"1:0:2:3:4:5:6:7", 16, "1:0:2:3:4:5:6:7"},
        {"0:0:1::", 16, "0:0:1::"},
        {"0:1:0:1:0:1:0:1", 16, "0:1:0:1:0:1:0:1"},
        // "::" may stand for a single group when read.
        {"1:2:3:4:5:6:7::", 16, "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", 16, "0:2:3:4:5:6:7:8"},
        {"1:2:3::5:6:7:8", 16, "1:2:3:0:5:6:7:8"},
        // Embedded IPv4; a mapped address prints as IPv4.
        {"::ffff:192.0.2.10", 16, "192.0.2.10"},
        {"::FFFF:c000:020a", 16, "192.0.2.10"},
        {"0:0:0:0:0:ffff:1.2.3.4", 16, "1.2.3.4"},
        {"::192.0.2.10", 16, "::c000:20a"},
        {"64:ff9b::192.0.2.33", 16, "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:1.2.3.4", 16, "1:2:3:4:5:6:102:304"},
        {"::ffff:0:1.2.3.4", 16, "::ffff:0:102:304"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.in));
        const auto ip = parseIp(c.in);
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(ip->size(), c.size);
        EXPECT_EQ(ip->toString(), c.printed);
        // What is printed reads back as the same address.
        EXPECT_EQ(parseIp(ip->toString()).value_or(IpAddress{}).canonical(), ip->canonical());
    }
}

TEST(Address, ParseRejects) {
    // IPv4 parts with a leading zero are refused, as some readers take them for octal. "::" must
    // stand for at least one group, so eight written groups leave no room for it. An embedded IPv4
    // address counts as two groups, which makes seven before it one too many. Ports, prefixes,
    // brackets, zones and host names are refused as well.
    constexpr std::string_view kCases[] = {
        "", ".", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.", ".1.2.3", "01.2.3.4", "1.2.3.04", "1.2.3.00",
        "256.1.1.1", "1.2.3.256", "1.2.3.1000", "-1.2.3.4", "+1.2.3.4", "0x1.2.3.4", " 1.2.3.4", "1.2.3.4 ",
        "1.2.3.4:80", "1.2.3.4/32",
        ":", ":::", "::::", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8", "1::2:3:4:5:6:7:8", ":1::", "::1:", "1:", ":1", "1:2:3:4:5:6:7:", "12345::",
        "g::", "::g", "1:-2::", "::1.2.3", "::1.2.3.04", "::1.2.3.4:5", "::1.2.3.4.5", "1:2:3:4:5:6:7:1.2.3.4",
        "::ffff:256.1.1.1", "1.2.3.4::", "::1 ", " ::1",
        "fe80::1%eth0", "fe80::1%1", "[::1]", "[::1]:3478", "localhost", "example.org", "1.2.3.4%1",
    };
    for (const auto text : kCases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(parseIp(text).has_value());
    }
}

TEST(Address, TransportAddressText) {
    struct Case {
        TransportAddress a;
        std::string_view text;
    };
    // Brackets follow the printed form of the address, so a mapped one gets none. Both ends of the
    // port range, 0 and 65535, are printed like any other.
    const Case kCases[] = {
        {{IpAddress::v4(1, 2, 3, 4), 5}, "1.2.3.4:5"},
        {{IpAddress::v4(0xC0000201u), 65535}, "192.0.2.1:65535"},
        {{*parseIp("::1"), 3478}, "[::1]:3478"},
        {{*parseIp("2001:db8::1"), 0}, "[2001:db8::1]:0"},
        {{*parseIp("::ffff:192.0.2.10"), 80}, "192.0.2.10:80"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(c.a.toString(), c.text);
    }
}

TEST(Address, V4ViewAndCanonical) {
    const IpAddress v4 = IpAddress::v4(192, 0, 2, 10);
    const IpAddress mapped = *parseIp("::ffff:192.0.2.10");
    // Zeros where a mapped address has ffff, so it stays an IPv6 address with no IPv4 view.
    const IpAddress compatible = *parseIp("::192.0.2.10");
    const IpAddress v6 = *parseIp("2001:db8::1");
    const std::array<std::uint8_t, 4> expected{192, 0, 2, 10};

    EXPECT_EQ(v4.v4View(), expected);
    EXPECT_EQ(mapped.v4View(), expected);
    EXPECT_FALSE(compatible.v4View().has_value());
    EXPECT_FALSE(v6.v4View().has_value());
    EXPECT_FALSE(parseIp("::ffff:0:192.0.2.10")->v4View().has_value());

    // Equality goes by the stored form; code that looks clients up by address must call
    // canonical() first.
    EXPECT_NE(mapped, v4);
    EXPECT_EQ(mapped.canonical(), v4);
    EXPECT_TRUE(mapped.canonical().is4());
    EXPECT_EQ(v4.canonical(), v4);
    EXPECT_EQ(v6.canonical(), v6);
    EXPECT_EQ(compatible.canonical(), compatible);
    // Equal addresses must hash alike, or a lookup with the canonical form would miss the IPv4
    // entry.
    EXPECT_EQ(zjo::IpAddressHash{}(mapped.canonical()), zjo::IpAddressHash{}(v4));
    // The first octet is the highest byte: c0, 00, 02, 0a for 192.0.2.10.
    EXPECT_EQ(v4.v4HostOrder(), 0xC000020Au);
    EXPECT_EQ(IpAddress::v4(0xC000020Au), v4);
}

TEST(Address, FromBytes) {
    const std::array<std::uint8_t, 17> b{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    // Empty input and lengths around 4 and 16; just those two exact lengths make an address.
    for (const std::size_t n : {0u, 1u, 3u, 5u, 15u, 17u}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(IpAddress::fromBytes(std::span(b).first(n)).has_value());
    }
    EXPECT_EQ(IpAddress::fromBytes(std::span(b).first(4)), IpAddress::v4(1, 2, 3, 4));
    const auto v6 = IpAddress::fromBytes(std::span(b).first(16));
    ASSERT_TRUE(v6.has_value());
    // Bytes pair up with the high one first: 1 and 2 make 0x0102, printed 102, and 15 and 16 make
    // f10.
    EXPECT_EQ(v6->toString(), "102:304:506:708:90a:b0c:d0e:f10");
}

}  // namespace
