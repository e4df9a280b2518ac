// The relay over real sockets, inside the test network namespace: clients on
// 127.0.0.1, peers on 198.18.0.2 and .3, the relay advertising 198.18.0.1.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/endian.hpp"
#include "support/capture.hpp"
#include "support/loopback.hpp"
#include "support/relay_support.hpp"

namespace zjo::relay {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Proto;
using turn::Attr;
using turn::Class;
using turn::Method;

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

class RelayTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_NETNS();
        auto s = Start(test::relayConfig(), diag_.channel());
        ASSERT_TRUE(s.has_value()) << s.error().text;
        server_.emplace(std::move(*s));
    }

    // The relay again, with its metrics listener at test::kMetricsAt.
    void restartWithMetrics() {
        ASSERT_TRUE(server_.has_value());
        ASSERT_TRUE(server_->Close().has_value());
        server_.reset();
        Config config = test::relayConfig();
        config.Env.metricsAt = test::kMetricsAt;
        auto s = Start(config, diag_.channel());
        ASSERT_TRUE(s.has_value()) << s.error().text;
        server_.emplace(std::move(*s));
    }

    // A Binding from a new client on each transport is answered.
    void expectServing() {
        test::UdpClient udp(test::kRelayPort);
        udp.send(test::Request(Method::Binding, 77).bytes());
        const auto a = udp.receive(2s);
        ASSERT_TRUE(a.has_value()) << "UDP";
        EXPECT_TRUE(test::Message(*a).is(Method::Binding, Class::SuccessResponse));
        test::TcpClient tcp(test::kRelayPort);
        tcp.send(test::Request(Method::Binding, 78).bytes());
        const auto b = tcp.receive(2s);
        ASSERT_TRUE(b.has_value()) << "TCP";
        EXPECT_TRUE(test::Message(*b).is(Method::Binding, Class::SuccessResponse));
    }

    // The order matters: the relay is closed before the captures go.
    test::DiagCapture diag_;
    test::LogCapture log_;
    std::optional<Server> server_;
};

// Channel data and indications both ways over one transport.
void dataPathBothWays(test::Transport& client, test::TurnSession& s, std::uint8_t protocol) {
    const auto relayed = s.allocate(std::nullopt, protocol);
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(relayed->ip, *parseIp("198.18.0.1"));
    test::UdpClient peer(0, "198.18.0.2"), other(0, "198.18.0.2"), stranger(0, "198.18.0.3");
    ASSERT_TRUE(s.channelBind(0x4001, peer.local()));

    client.send(test::channelData(0x4001, Bytes{1, 2, 3, 4, 5}));
    auto got = peer.receiveFrom(2s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(got->from.port, relayed->port);

    peer.sendTo(*relayed, Bytes{9, 8, 7, 6, 5});
    auto frame = s.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (Bytes{0x40, 0x01, 0x00, 0x05, 9, 8, 7, 6, 5, 0, 0, 0}));

    // Another port of the channel peer's IP: a Data indication.
    other.sendTo(*relayed, Bytes{4, 3, 2});
    frame = s.next();
    ASSERT_TRUE(frame.has_value());
    const test::Message m(*frame);
    EXPECT_TRUE(m.is(Method::Data, Class::Indication));
    EXPECT_EQ(test::xorAddress(m, Attr::XorPeerAddress), other.local());
    EXPECT_EQ(test::value(m, Attr::Data), (Bytes{4, 3, 2}));

    // A Send indication to it, and nothing from or to a peer without permission.
    s.sendIndication(other.local(), Bytes{6, 6});
    got = other.receiveFrom(2s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, (Bytes{6, 6}));
    // Signed and fingerprinted, the same.
    auto signedSend = turn::MessageBuilder::resume(
        test::Request(Method::Send, s.nextSeed(), Class::Indication).peer(other.local()).data(Bytes{5, 4, 3, 2, 1}).bytes());
    signedSend.addMessageIntegrity(s.credentials().key).addFingerprint();
    client.send(signedSend.bytes());
    got = other.receiveFrom(2s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, (Bytes{5, 4, 3, 2, 1}));
    stranger.sendTo(*relayed, Bytes{1});
    s.sendIndication(stranger.local(), Bytes{1});
    EXPECT_FALSE(s.next(200ms).has_value());
    EXPECT_FALSE(stranger.receive(10ms).has_value());
}

TEST_F(RelayTraffic, UdpDataPathBothWays) {
    test::UdpClient client(test::kRelayPort);
    test::TurnSession s(client, test::kSecret);
    dataPathBothWays(client, s, 17);
}

// REQUESTED-TRANSPORT 6 is granted and relays UDP like 17.
TEST_F(RelayTraffic, TcpDataPathBothWays) {
    test::TcpClient client(test::kRelayPort);
    ASSERT_TRUE(client.connected());
    test::TurnSession s(client, test::kSecret);
    dataPathBothWays(client, s, 6);
}

// The listening port at the public address and at each address of the host
// is no peer; relayed ports at those addresses are (two clients talking).
TEST_F(RelayTraffic, TheRelaysListeningAddressesAreNoPeers) {
    test::UdpClient first(test::kRelayPort), second(test::kRelayPort);
    test::TurnSession a(first, test::kSecret), b(second, test::kSecret);
    const auto relayedA = a.allocate(), relayedB = b.allocate();
    ASSERT_TRUE(relayedA && relayedB);
    const TransportAddress publicListener{*parseIp("198.18.0.1"), test::kRelayPort},
        hostListener{*parseIp("198.18.0.3"), test::kRelayPort};
    for (const auto& own : {publicListener, hostListener}) {
        SCOPED_TRACE(own.toString());
        EXPECT_FALSE(a.createPermission(own));
        EXPECT_FALSE(a.channelBind(0x4001, own));
    }
    // Permissions for both addresses (any port) serve the relayed ports...
    ASSERT_TRUE(a.createPermission(TransportAddress{publicListener.ip, 1}));
    ASSERT_TRUE(a.createPermission(TransportAddress{hostListener.ip, 1}));
    ASSERT_TRUE(b.createPermission(*relayedA));
    // ... but nothing sent to the listeners comes back as their answer.
    for (const auto& own : {publicListener, hostListener})
        a.sendIndication(own, test::Request(Method::Binding, a.nextSeed()).bytes());
    a.sendIndication(*relayedB, Bytes{1, 2, 3});
    const auto atB = b.next();
    ASSERT_TRUE(atB.has_value());
    EXPECT_EQ(test::xorAddress(test::Message(*atB), Attr::XorPeerAddress), relayedA);
    EXPECT_EQ(test::value(test::Message(*atB), Attr::Data), (Bytes{1, 2, 3}));
    EXPECT_FALSE(a.next(300ms).has_value());
}

TEST_F(RelayTraffic, TcpMessageAndChannelDataInOneSegment) {
    test::TcpClient client(test::kRelayPort);
    test::TurnSession s(client, test::kSecret);
    ASSERT_TRUE(s.allocate().has_value());
    test::UdpClient peer(0, "198.18.0.2");
    ASSERT_TRUE(s.channelBind(0x4001, peer.local()));

    test::Request refresh(Method::Refresh, s.nextSeed());
    refresh.lifetime(600);
    const auto signedRefresh = s.signedBytes(refresh);
    ASSERT_TRUE(signedRefresh.has_value());
    client.send(concat(*signedRefresh, test::channelData(0x4001, Bytes{1, 2, 3})));
    const auto answer = client.receive(2s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(test::Message(*answer).is(Method::Refresh, Class::SuccessResponse));
    const auto got = peer.receive(2s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (Bytes{1, 2, 3}));

    // An 8-byte ChannelData frame is handled once its eighth byte is there.
    const Bytes frame = test::channelData(0x4001, Bytes{4, 5, 6, 7});
    ASSERT_EQ(frame.size(), 8u);
    client.send(std::span(frame).first(7));
    EXPECT_FALSE(peer.receive(200ms).has_value());
    client.send(std::span(frame).last(1));
    const auto later = peer.receive(2s);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, (Bytes{4, 5, 6, 7}));
}

TEST_F(RelayTraffic, TcpStreamThatIsNotTurnEndsItsConnectionAndAllocation) {
    test::TcpClient client(test::kRelayPort);
    test::TurnSession s(client, test::kSecret);
    const auto relayed = s.allocate();
    ASSERT_TRUE(relayed.has_value());
    client.send(Bytes(19, 0xFF));
    EXPECT_FALSE(client.closedWithin(200ms));
    client.send(Bytes(1, 0xFF));
    EXPECT_TRUE(client.closedWithin(2s));
    EXPECT_TRUE(test::portFreeWithin(Proto::Udp, relayed->port, 2s));
    expectServing();
}

TEST_F(RelayTraffic, ClosingTheTcpConnectionEndsItsAllocation) {
    std::optional<TransportAddress> relayed;
    {
        test::TcpClient client(test::kRelayPort);
        test::TurnSession s(client, test::kSecret);
        relayed = s.allocate();
        ASSERT_TRUE(relayed.has_value());
        EXPECT_FALSE(test::portFree(Proto::Udp, relayed->port));
    }
    EXPECT_TRUE(test::portFreeWithin(Proto::Udp, relayed->port, 2s));
    expectServing();
}

TEST_F(RelayTraffic, SlowTcpClientQueueStaysBoundedAndTheAllocationGoesOn) {
    // A client that reads nothing, with a small receive window.
    test::TcpClient client(test::kRelayPort, 4096);
    test::TurnSession s(client, test::kSecret);
    const auto relayed = s.allocate();
    ASSERT_TRUE(relayed.has_value());
    test::UdpClient peer(0, "198.18.0.2");
    ASSERT_TRUE(s.channelBind(0x4001, peer.local()));

    const Bytes chunk(1000, 0xAB);
    const std::string line = "Failed to send ChannelData from allocation " + peer.local().toString() + " ";
    bool dropped = false;
    for (int i = 0; i < 40000 && !dropped; ++i) {
        peer.sendTo(*relayed, chunk);
        if (i % 200 == 199) {
            std::this_thread::sleep_for(1ms);
            dropped = diag_.waitFor(line, 0ms);
        }
    }
    ASSERT_TRUE(dropped || diag_.waitFor(line, 2s)) << "the relay never found its queue full";
    EXPECT_TRUE(diag_.waitFor(line + "send queue full", 0ms));

    // Reading again, the client gets whole frames and, after the backlog,
    // what the peer sends now.
    std::size_t frames = 0;
    bool marker = false;
    const auto end = std::chrono::steady_clock::now() + 20s;
    peer.sendTo(*relayed, Bytes{7});
    while (!marker && std::chrono::steady_clock::now() < end) {
        const auto f = client.receive(200ms);
        if (!f) {
            peer.sendTo(*relayed, Bytes{7});
            continue;
        }
        ++frames;
        ASSERT_GE(f->size(), 4u);
        EXPECT_EQ(load16(*f, 0), 0x4001);
        marker = f->size() == 8 && (*f)[4] == 7;
    }
    EXPECT_TRUE(marker);
    EXPECT_GT(frames, 1u);
    EXPECT_TRUE(s.refresh(600));
}

TEST_F(RelayTraffic, SizeLimits) {
    restartWithMetrics();
    // A Binding request of 1596 bytes; bytes after its length are ignored.
    test::Request big(Method::Binding, 1);
    big.add(Attr::Software, Bytes(1572, 'x'));
    const Bytes base = big.bytes();
    ASSERT_EQ(base.size(), 1596u);
    test::UdpClient client(test::kRelayPort);
    client.send(concat(base, Bytes(3, 0)));
    EXPECT_TRUE(client.receive(2s).has_value()) << "1599 bytes";
    client.send(concat(base, Bytes(4, 0)));
    EXPECT_FALSE(client.receive(200ms).has_value()) << "1600 bytes";

    // On TCP a frame of 1600 bytes is taken and dropped; the next is handled.
    test::TcpClient tcp(test::kRelayPort);
    test::Request of1600(Method::Binding, 2);
    of1600.add(Attr::Software, Bytes(1576, 'x'));
    ASSERT_EQ(of1600.bytes().size(), 1600u);
    tcp.send(concat(of1600.bytes(), base));
    const auto answer = tcp.receive(2s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(std::equal(big.id().begin(), big.id().end(), test::Message(*answer).transactionId().begin()));
    EXPECT_FALSE(tcp.receive(200ms).has_value());
    EXPECT_TRUE(diag_.raw().empty());

    // A peer datagram beyond the read buffer is dropped and counted, not
    // relayed cut, and does not end the allocation.
    test::TurnSession s(client, test::kSecret);
    const auto relayed = s.allocate();
    ASSERT_TRUE(relayed.has_value());
    test::UdpClient peer(0, "198.18.0.2");
    ASSERT_TRUE(s.channelBind(0x4001, peer.local()));
    const auto tooLarge = [] {
        return test::sample(test::httpGet(test::kMetricsPort, "/metrics"),
                            "zjo_relay_datagrams_dropped_total{reason=\"too_large\"}");
    };
    const std::string before = tooLarge();
    ASSERT_NE(before, "absent");
    peer.sendTo(*relayed, Bytes(3000, 1));
    peer.sendTo(*relayed, Bytes{2});
    const auto frame = s.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (Bytes{0x40, 0x01, 0x00, 0x01, 2, 0, 0, 0})) << "the first frame after the oversized datagram";
    EXPECT_EQ(tooLarge(), std::to_string(std::stoi(before) + 1));
    EXPECT_TRUE(s.refresh(600));
}

TEST_F(RelayTraffic, ShortLifetimeEndsTheAllocationOnBothTransports) {
    test::UdpClient udpClient(test::kRelayPort);
    test::TcpClient tcpClient(test::kRelayPort);
    test::TurnSession udp(udpClient, test::kSecret), tcp(tcpClient, test::kSecret);
    const auto a = udp.allocate(1), b = tcp.allocate(2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(test::portFree(Proto::Udp, a->port));
    EXPECT_FALSE(test::portFree(Proto::Udp, b->port));
    EXPECT_TRUE(test::portFreeWithin(Proto::Udp, a->port, 5s));
    EXPECT_TRUE(test::portFreeWithin(Proto::Udp, b->port, 5s));
    // The allocations are gone: a Refresh finds none and is not answered.
    diag_.clear();
    EXPECT_FALSE(udp.refresh(600));
    EXPECT_TRUE(diag_.waitFor("no allocation found", 1s));
    // And the client may allocate again.
    EXPECT_TRUE(udp.allocate().has_value());
}

TEST_F(RelayTraffic, IPv4MappedPublicIpIsAdvertisedAsIPv4) {
    server_.reset();
    auto config = test::relayConfig();
    config.PublicIP = "::ffff:198.18.0.1";
    auto s = Start(config, diag_.channel());
    ASSERT_TRUE(s.has_value());
    server_.emplace(std::move(*s));
    test::UdpClient client(test::kRelayPort);
    test::TurnSession session(client, test::kSecret);
    test::Request r(Method::Allocate, session.nextSeed());
    r.transport();
    const auto answer = session.request(r);
    ASSERT_TRUE(answer.has_value());
    const test::Message m(*answer);
    const auto attr = m.find(Attr::XorRelayedAddress);
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->value.size(), 8u);
    EXPECT_EQ(attr->value[1], 0x01) << "family";
    EXPECT_EQ(test::xorAddress(m, Attr::XorRelayedAddress)->ip, *parseIp("198.18.0.1"));
}

Bytes stunHeader(std::uint16_t type, std::uint16_t length, std::uint32_t cookie = 0x2112A442) {
    Bytes b(20, 0);
    store16(b, 0, type);
    store16(b, 2, length);
    store32(b, 4, cookie);
    for (std::size_t i = 8; i < 20; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

TEST_F(RelayTraffic, MalformedInputLeavesTheRelayServing) {
    const Bytes binding = test::Request(Method::Binding, 5).bytes();
    Bytes badAttr = stunHeader(0x0001, 8);
    badAttr.insert(badAttr.end(), {0x80, 0x22, 0x00, 0x40, 1, 2, 3, 4});  // attribute of 64 bytes in 8
    const struct {
        const char* name;
        Bytes datagram;
    } kDatagrams[] = {
        {"empty", {}},
        {"one byte", {0x00}},
        {"19 bytes", Bytes(binding.begin(), binding.begin() + 19)},
        {"bad magic cookie", stunHeader(0x0001, 0, 0xdeadbeef)},
        {"length beyond the datagram", stunHeader(0x0001, 8)},
        {"length not a multiple of 4", concat(stunHeader(0x0001, 2), Bytes{0, 0})},
        {"attribute past the end", badAttr},
        {"first bits set", stunHeader(0xC001, 0)},
        {"method 0xfff request", test::Request(0xfff, Class::Request, 6).bytes()},
        {"Binding indication", test::Request(Method::Binding, 7, Class::Indication).bytes()},
        {"Data indication", test::Request(Method::Data, 8, Class::Indication).bytes()},
        {"Allocate success response", test::Request(Method::Allocate, 9, Class::SuccessResponse).bytes()},
        {"ChannelData longer than the datagram", Bytes{0x40, 0x00, 0x00, 0x10, 1, 2}},
        {"ChannelData without a channel", test::channelData(0x4000, Bytes{1})},
        {"Send indication without an allocation", test::Request(Method::Send, 10, Class::Indication).bytes()},
        {"1600 bytes", Bytes(1600, 0)},
        {"60000 bytes", concat(binding, Bytes(60000, 0))},
    };
    for (const auto& d : kDatagrams) {
        SCOPED_TRACE(d.name);
        test::UdpClient client(test::kRelayPort);
        client.send(d.datagram);
        // No answer to the bad datagram: the same client's Binding is answered first.
        EXPECT_TRUE(test::bindingAnsweredFirst(client, 99));
        expectServing();
    }

    // TCP streams, each on its own connection, followed by a Binding that
    // must be answered unless the stream ended the connection.
    Bytes oversizeStun = stunHeader(0x0001, 2000);
    oversizeStun.resize(20 + 2000, 0x55);
    Bytes oversizeChannel{0x40, 0x00, 0xFF, 0xFF};
    oversizeChannel.resize(4 + 0x10000, 0x66);
    const struct {
        const char* name;
        Bytes stream;
        bool answered;
    } kStreams[] = {
        {"STUN of 2020 bytes skipped", oversizeStun, true},
        {"ChannelData of 65536 bytes skipped", oversizeChannel, true},
        {"bad magic cookie, length 0", stunHeader(0x0001, 0, 0xdeadbeef), false},
        {"undecodable STUN frame", concat(stunHeader(0x0001, 4), Bytes{0x00, 0x06, 0x00, 0x20}), true},
        {"unknown method", test::Request(0xfff, Class::Request, 11).bytes(), true},
        {"unbound channel", test::channelData(0x7FFF, Bytes{1, 2}), true},
    };
    for (const auto& st : kStreams) {
        SCOPED_TRACE(st.name);
        test::TcpClient client(test::kRelayPort);
        client.send(concat(st.stream, binding));
        const auto answer = client.receive(st.answered ? 2s : 200ms);
        EXPECT_EQ(answer.has_value(), st.answered);
        if (answer) {
            EXPECT_TRUE(test::Message(*answer).is(Method::Binding, Class::SuccessResponse));
        }
        if (!st.answered) {
            EXPECT_TRUE(client.closedWithin(2s));
        }
        expectServing();
    }
    // A connection closed in the middle of a header.
    {
        test::TcpClient client(test::kRelayPort);
        client.send(Bytes(binding.begin(), binding.begin() + 10));
    }
    expectServing();
}

}  // namespace
}  // namespace zjo::relay

namespace zjo::relay {
namespace {

// Many clients at once, each with an allocation and a channel to one peer:
// every datagram reaches the peer from its own client's relayed port, and
// the peer's answers reach each client.
void manyClientsBothWays() {
    constexpr int kClients = 24, kRounds = 4;
    test::UdpClient peer(0, "198.18.0.2");
    std::vector<std::unique_ptr<test::UdpClient>> clients;
    std::vector<std::unique_ptr<test::TurnSession>> sessions;
    std::map<std::uint16_t, int> byRelayedPort;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<test::UdpClient>(test::kRelayPort));
        // A computer each, with a username of its own (one username has a quota of allocations).
        sessions.push_back(std::make_unique<test::TurnSession>(*clients.back(), test::kSecret,
                                                               "4000000000:client" + std::to_string(i)));
        const auto relayed = sessions.back()->allocate();
        ASSERT_TRUE(relayed.has_value()) << "client " << i;
        byRelayedPort[relayed->port] = i;
        ASSERT_TRUE(sessions.back()->channelBind(0x4000, peer.local())) << "client " << i;
    }
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < kClients; ++i)
            clients[i]->send(test::channelData(0x4000, Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(round)}));
        // Each reaches the peer from its own client's relayed port; the peer answers each.
        for (int n = 0; n < kClients; ++n) {
            const auto got = peer.receiveFrom(2s);
            ASSERT_TRUE(got.has_value()) << n << " of " << kClients << " reached the peer";
            const auto owner = byRelayedPort.find(got->from.port);
            ASSERT_NE(owner, byRelayedPort.end());
            EXPECT_EQ(got->data, (Bytes{static_cast<std::uint8_t>(owner->second), static_cast<std::uint8_t>(round)}));
            peer.sendTo(got->from, Bytes{static_cast<std::uint8_t>(round), static_cast<std::uint8_t>(owner->second), 7, 7});
        }
        for (int i = 0; i < kClients; ++i) {
            const auto frame = sessions[i]->next();
            ASSERT_TRUE(frame.has_value()) << "client " << i;
            EXPECT_EQ(*frame, test::channelData(0x4000, Bytes{static_cast<std::uint8_t>(round), static_cast<std::uint8_t>(i), 7, 7}));
        }
    }
}

// Several loops reading one UDP socket, as on Windows: every client is
// served by the loop that owns it, data goes both ways for many clients at
// once, and the relay closes cleanly.
TEST(RelayOneSocket, ManyClientsOnSeveralLoops) {
    NEED_NETNS();
    Config config = test::relayConfig();
    config.Env.oneUdpSocket = true;
    config.Env.loops = 4;
    auto server = Start(config);
    ASSERT_TRUE(server.has_value()) << server.error().text;
    // A second relay on the same port is refused as with a socket per loop.
    const auto second = Start(config);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text.rfind("listen UDP 0.0.0.0:3478: ", 0), 0u) << second.error().text;

    manyClientsBothWays();
    EXPECT_TRUE(server->Close().has_value());
    EXPECT_TRUE(test::portFreeWithin(Proto::Udp, test::kRelayPort, 2s));
}

// One loop's datagrams for many relayed sockets, gathered into one system
// call or sent socket by socket: the same reach the peer and the clients.
TEST(RelayGatheredSends, ManyClientsOnOneLoopEitherWay) {
    NEED_NETNS();
    for (const bool gather : {true, false}) {
        SCOPED_TRACE(gather ? "gathered" : "socket by socket");
        Config config = test::relayConfig();
        config.Env.gatherSockets = gather;
        config.Env.loops = 1;
        auto server = Start(config);
        ASSERT_TRUE(server.has_value()) << server.error().text;
        manyClientsBothWays();
        EXPECT_TRUE(server->Close().has_value());
        EXPECT_TRUE(test::portFreeWithin(Proto::Udp, test::kRelayPort, 2s));
    }
}

}  // namespace
}  // namespace zjo::relay
