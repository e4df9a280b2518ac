/*
 * Checks an allocation's tables of permissions and channel bindings: how much they hold, which
 * bindings conflict and when entries expire. The helpers turn a small index into an address, peer
 * or channel number, so a fill loop and a later check name the same entry by the same index. The
 * limit tests fill a table to one short of full, ask about room, then add the last entry. The
 * expiry tests pass rising times to sweep, which drops what is due and returns the next expiry.
 */
#include "turn/engine/allocation.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zjo::turn {
namespace {

// The index is added to the whole 32-bit address, so it carries into the third byte: ip(5000) is
// 0xC6121388, or 198.18.19.136.
IpAddress ip(std::uint32_t n) { return IpAddress::v4(0xC6120000u + n); }  // 198.18.x.y
TransportAddress peer(std::uint32_t n, std::uint16_t port = 5000) { return {ip(n), port}; }
// The sum is cut to 16 bits, so n must stay below 0xC000 or the number wraps; channel(999) is
// 0x43E7.
std::uint16_t channel(std::size_t n) { return static_cast<std::uint16_t>(0x4000 + n); }

void make(Allocation& a, std::int64_t expiresAt, bool record = false) {
    Allocation::Made made;
    made.expiresAt = expiresAt;
    made.record = record;
    a.make(std::move(made));
}

std::vector<IpAddress> ips(std::uint32_t from, std::size_t count) {
    std::vector<IpAddress> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(ip(from + static_cast<std::uint32_t>(i)));
    return out;
}

TEST(Allocation, PermissionsStopAtTheLimitCountingHeldAndRepeatedAddressesOnce) {
    Allocation a;
    // Holds ip(0) to ip(998), which leaves one place. Addresses from ip(5000) up do not overlap
    // these and so count as new.
    for (const auto& x : ips(0, kMaxPermissions - 1)) a.permit(x, 1000);
    struct Case {
        const char* what;
        std::vector<IpAddress> asked;
        bool room;
    };
    // Every case is asked against the same 999 held entries. Two new addresses would make 1001 and
    // are refused, while two held ones plus one new make exactly 1000.
    const Case cases[] = {
        {"the 1000th", ips(5000, 1), true},
        {"a 1001st", ips(5000, 2), false},
        {"the 1000th twice", {ip(5000), ip(5000)}, true},
        {"held ones and the 1000th", {ip(0), ip(1), ip(5000)}, true},
        {"the 1000th as an IPv4-mapped IPv6 address too",
         {ip(5000), *parseIp("::ffff:198.18.19.136")}, true},  // 5000 = 0x1388
    };
    for (const auto& c : cases) EXPECT_EQ(a.roomForPermissions(c.asked), c.room) << c.what;
    a.permit(ip(5000), 1000);
    EXPECT_EQ(a.permissionCount(), kMaxPermissions);
    EXPECT_FALSE(a.roomForPermissions(ips(6000, 1)));
    EXPECT_TRUE(a.roomForPermissions(ips(0, 10)));  // refreshing what is held needs no room
}

TEST(Allocation, ChannelsStopAtTheLimitButABoundOneMayBeRefreshed) {
    Allocation a;
    // Number and peer both change on each pass, so no call conflicts with or refreshes an earlier
    // binding.
    for (std::uint32_t i = 0; i < kMaxChannels - 1; ++i) a.bindChannel(channel(i), peer(i), 1000);
    EXPECT_EQ(a.checkBind(channel(999), peer(999)), Allocation::BindCheck::Allowed);  // the 1000th
    a.bindChannel(channel(999), peer(999), 1000);
    EXPECT_EQ(a.channelCount(), kMaxChannels);
    EXPECT_EQ(a.checkBind(channel(1000), peer(1000)), Allocation::BindCheck::Full);  // a 1001st
    // The table is full here, but this pair is already bound and would add no entry.
    EXPECT_EQ(a.checkBind(channel(5), peer(5)), Allocation::BindCheck::Allowed);
    // A conflict is told before fullness.
    EXPECT_EQ(a.checkBind(channel(5), peer(1000)), Allocation::BindCheck::Conflict);
}

TEST(Allocation, OneNumberToOnePeerLookedUpBothWays) {
    Allocation a;
    a.bindChannel(0x4001, peer(1), 1000);
    // A null result must end the test here, because the next check dereferences the pointer.
    ASSERT_NE(a.channelPeer(0x4001), nullptr);
    EXPECT_EQ(*a.channelPeer(0x4001), peer(1));
    EXPECT_EQ(a.channelFor(peer(1)), 0x4001);
    // The IPv4-mapped form of the peer is the same peer.
    EXPECT_EQ(a.channelFor(TransportAddress{*parseIp("::ffff:198.18.0.1"), 5000}), 0x4001);
    EXPECT_EQ(a.channelPeer(0x4002), nullptr);
    EXPECT_EQ(a.channelFor(peer(1, 5001)), std::nullopt);  // another port is another peer
    struct Case {
        std::uint16_t number;
        TransportAddress peer;
        Allocation::BindCheck check;
    };
    // The only binding held is 0x4001 to peer(1). A request conflicts when just one half of it is
    // already bound, and passes when both halves match or both are free.
    const Case cases[] = {
        {0x4001, peer(1), Allocation::BindCheck::Allowed},   // the same binding again
        {0x4001, peer(2), Allocation::BindCheck::Conflict},  // the number to another peer
        {0x4002, peer(1), Allocation::BindCheck::Conflict},  // the peer to another number
        {0x4002, peer(2), Allocation::BindCheck::Allowed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a.checkBind(c.number, c.peer), c.check) << std::hex << c.number << " " << c.peer.toString();
    // A binding is no permission by itself: the engine installs that.
    EXPECT_FALSE(a.hasPermission(ip(1)));
}

TEST(Allocation, WhatExpiresGoesAtItsExactTimeAndSweepTellsTheNext) {
    Allocation a;
    make(a, 300);
    a.permit(ip(1), 100);
    a.bindChannel(0x4001, peer(2), 200);
    // An entry expiring at 100 is still held at 99 and gone at 100, so the expiry time itself is
    // already too late.
    EXPECT_EQ(a.sweep(99), 100);
    EXPECT_TRUE(a.hasPermission(ip(1)));
    EXPECT_EQ(a.sweep(100), 200);
    EXPECT_FALSE(a.hasPermission(ip(1)));
    EXPECT_EQ(a.channelFor(peer(2)), 0x4001);
    // Both tables are now empty, so the 300 returned is the allocation's own expiry, given to make
    // above.
    EXPECT_EQ(a.sweep(200), 300);
    EXPECT_EQ(a.channelPeer(0x4001), nullptr);
    EXPECT_EQ(a.channelFor(peer(2)), std::nullopt);
    EXPECT_EQ(a.permissionCount(), 0u);
    EXPECT_EQ(a.channelCount(), 0u);
    // With the tables empty the number and the peer are free again.
    EXPECT_EQ(a.checkBind(0x4002, peer(2)), Allocation::BindCheck::Allowed);
}

TEST(Allocation, ARefreshMovesTheExpiryLaterAndKeepsOneEntry) {
    Allocation a;
    // The record is asked for because its counters are read below.
    make(a, 1000, true);
    a.permit(ip(1), 100);
    a.permit(ip(1), 150);
    a.bindChannel(0x4001, peer(1), 120);
    a.bindChannel(0x4001, peer(1), 170);
    EXPECT_EQ(a.permissionCount(), 1u);
    EXPECT_EQ(a.channelCount(), 1u);
    ASSERT_NE(a.record(), nullptr);
    EXPECT_EQ(a.record()->permissionsMade, 1u);  // a refresh makes none
    EXPECT_EQ(a.record()->channelsMade, 1u);
    // The first expiries, 100 and 120, have both passed. The entries survive only because the
    // second calls moved them to 150 and 170.
    EXPECT_EQ(a.sweep(120), 150);
    EXPECT_TRUE(a.hasPermission(ip(1)));
    EXPECT_EQ(a.channelFor(peer(1)), 0x4001);
    EXPECT_EQ(a.sweep(150), 170);
    EXPECT_FALSE(a.hasPermission(ip(1)));
    EXPECT_EQ(a.sweep(170), 1000);
    EXPECT_EQ(a.channelCount(), 0u);
    // Moves the allocation's own expiry from 1000 to 2000, so a sweep at the old time reports the
    // new one.
    a.refresh(2000);
    EXPECT_EQ(a.sweep(1000), 2000);
}

}  // namespace
}  // namespace zjo::turn
