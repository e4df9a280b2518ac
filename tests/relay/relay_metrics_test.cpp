// The relay's metrics listener over real sockets, inside the test network
// namespace: /metrics, /allocations and the page are read again and again
// while the loops relay, and at the end they count exactly what went through;
// every family is read back by reason after each reason was provoked.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/loopback.hpp"
#include "support/relay_support.hpp"

namespace zjo::relay {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using turn::Attr;
using turn::Class;
using turn::Method;

std::string get(const std::string& path) { return test::httpGet(test::kMetricsPort, path); }
using test::sample;

TEST(RelayMetrics, ScrapedWhileTheLoopsRelayAndExactAfterwards) {
    NEED_NETNS();
    Config config = test::relayConfig();
    config.Env.metricsAt = test::kMetricsAt;
    auto server = Start(config);
    ASSERT_TRUE(server.has_value()) << server.error().text;

    std::atomic<bool> done{false};
    std::atomic<int> scrapes{0};
    std::thread scraper([&] {
        while (!done) {
            if (get("/metrics").rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++scrapes;
            if (get("/history").rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++scrapes;
            if (get("/allocations").rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++scrapes;
            if (get("/").rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++scrapes;
        }
    });

    constexpr int kMessages = 200;
    test::UdpClient client(test::kRelayPort);
    test::TurnSession s(client, test::kSecret);
    const auto relayed = s.allocate();
    ASSERT_TRUE(relayed.has_value());
    test::UdpClient peer(0, "198.18.0.2");
    ASSERT_TRUE(s.channelBind(0x4001, peer.local()));
    int there = 0, back = 0;
    for (int i = 0; i < kMessages; ++i) {
        client.send(test::channelData(0x4001, Bytes{1, 2, 3, 4, 5, 6, 7}));
        if (peer.receiveFrom(2s)) ++there;
        peer.sendTo(*relayed, Bytes{9, 8, 7});
        if (s.next()) ++back;
    }
    done = true;
    scraper.join();
    EXPECT_EQ(there, kMessages);
    EXPECT_EQ(back, kMessages);
    EXPECT_GT(scrapes.load(), 0);

    const std::string page = get("/metrics");
    EXPECT_EQ(sample(page, "zjo_relay_relayed_datagrams_total{direction=\"to_peer\"}"), std::to_string(kMessages));
    EXPECT_EQ(sample(page, "zjo_relay_relayed_bytes_total{direction=\"to_peer\"}"), std::to_string(7 * kMessages));
    EXPECT_EQ(sample(page, "zjo_relay_relayed_datagrams_total{direction=\"to_client\"}"), std::to_string(kMessages));
    EXPECT_EQ(sample(page, "zjo_relay_relayed_bytes_total{direction=\"to_client\"}"), std::to_string(3 * kMessages));
    EXPECT_EQ(sample(page, "zjo_relay_allocations{transport=\"udp\"}"), "1");
    EXPECT_EQ(sample(page, "zjo_relay_relayed_ports_free"), "100");

    // The allocation as its loop handed it over, at most a second old: a
    // list gathered while the messages went through may be the one cached.
    const std::string want = "\"allocations\":[{\"client\":\"" + client.local().toString() +
                             "\",\"username\":\"4000000000:test\",\"transport\":\"udp\",\"relayed\":\"" +
                             relayed->toString() + "\",\"age_seconds\":";
    const std::string counts = ",\"to_peer\":{\"datagrams\":" + std::to_string(kMessages) + ",\"bytes\":" +
                               std::to_string(7 * kMessages) + "},\"to_client\":{\"datagrams\":" +
                               std::to_string(kMessages) + ",\"bytes\":" + std::to_string(3 * kMessages) + "}}]}";
    std::string list;
    for (int attempt = 0; attempt < 30; ++attempt) {
        list = get("/allocations");
        if (list.find(counts) != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(list.find("\"total\":1,\"shown\":1,"), std::string::npos) << list;
    std::smatch loops;
    ASSERT_TRUE(std::regex_search(list, loops, std::regex(",\"loops\":([0-9]+),\"loops_answered\":([0-9]+),"))) << list;
    EXPECT_EQ(loops[1], loops[2]);
    EXPECT_NE(list.find(want), std::string::npos) << list;
    EXPECT_NE(list.find(counts), std::string::npos) << list;
    // The page shows the settings the relay runs with.
    const std::string status = get("/");
    for (const std::string cell : {"id=\"set-port\">3478<", "id=\"set-relayed\">198.18.0.1:50000-50100 (101 ports)<",
                                   "id=\"set-private\">no<", "id=\"set-log\">error<", "id=\"alloc-now\">1<"})
        EXPECT_NE(status.find(cell), std::string::npos) << cell;
    (void)server->Close();
    // Closed with the relay.
    EXPECT_EQ(get("/metrics").rfind("connect: ", 0), 0u);
}

// One sample of /metrics and the value it must have.
struct Row {
    std::string key;
    std::string value;
};

// The rows that differ from the page, each with what the page has; empty
// once the page agrees. Ends and closes are seen by the sweeps and the
// loops a little later, so the page is read again until it agrees or the
// time is up.
std::string differences(const std::vector<Row>& rows, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        const std::string page = get("/metrics");
        std::string out;
        for (const auto& r : rows)
            if (const auto v = sample(page, r.key); v != r.value) out += r.key + " is " + v + ", not " + r.value + "\n";
        // A reason the table does not know is a reason nobody checks: it needs a row.
        for (const std::string family : {"zjo_relay_datagrams_dropped_total{", "zjo_relay_auth_failures_total{",
                                         "zjo_relay_allocations_ended_total{"}) {
            for (auto at = page.find("\n" + family); at != std::string::npos; at = page.find("\n" + family, at + 1)) {
                const std::string key = page.substr(at + 1, page.find(' ', at + 1) - at - 1);
                if (std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return r.key == key; }))
                    out += key + " has no row in the table\n";
            }
        }
        if (out.empty() || std::chrono::steady_clock::now() > end) return out;
        std::this_thread::sleep_for(20ms);
    }
}

// A fresh nonce from the challenge to an Allocate without credentials (no failure).
std::string nonceFor(test::Transport& client, std::uint32_t seed) {
    client.send(test::Request(Method::Allocate, seed).transport().bytes());
    const auto answer = client.receive(2s);
    if (!answer) return "";
    return test::text(test::Message(*answer), Attr::Nonce);
}

std::string drop(const char* reason) { return std::string("zjo_relay_datagrams_dropped_total{reason=\"") + reason + "\"}"; }
std::string authFailure(const char* reason) {
    return std::string("zjo_relay_auth_failures_total{reason=\"") + reason + "\"}";
}
std::string ended(const char* reason) { return std::string("zjo_relay_allocations_ended_total{reason=\"") + reason + "\"}"; }

TEST(RelayMetrics, EveryFamilyReadBackByReason) {
    NEED_NETNS();
    test::DiagCapture diag;
    Config config = test::relayConfig();
    config.Env.metricsAt = test::kMetricsAt;
    auto server = Start(config, diag.channel());
    ASSERT_TRUE(server.has_value()) << server.error().text;
    const Bytes binding = test::Request(Method::Binding, 1).bytes();

    // Dropped by a client without an allocation: one of each reason.
    test::UdpClient stranger(test::kRelayPort);
    stranger.send(Bytes(binding.begin(), binding.begin() + 19));  // malformed
    Bytes of1600 = binding;
    of1600.resize(1600, 0);
    stranger.send(of1600);                                                                // too_large
    stranger.send(test::Request(Method::Binding, 2, Class::Indication).bytes());        // unhandled
    stranger.send(test::channelData(0x4000, Bytes{1}));                                 // no_allocation
    EXPECT_TRUE(test::bindingAnsweredFirst(stranger, 3));

    // Authentication failures, each answered with an error.
    test::UdpClient guest(test::kRelayPort);
    const std::string nonce = nonceFor(guest, 10);
    ASSERT_FALSE(nonce.empty());
    const auto good = test::credentials(test::kSecret, "4000000000:test", "zjorvane");
    const auto unknown = test::credentials(test::kSecret, "no-expiry", "zjorvane");
    const Bytes wrongKey(16, 0x5A);
    const Bytes refused[] = {
        test::Request(Method::Allocate, 11).transport().add(Attr::MessageIntegrity, Bytes(20, 0)).bytes(),
        test::Request(Method::Allocate, 12).transport().sign(good, "not a nonce of this relay"),
        test::Request(Method::Allocate, 13).transport().sign(unknown, nonce),
        test::Request(Method::Allocate, 14).transport().signWith(good, nonce, wrongKey),
    };
    for (const auto& r : refused) {
        guest.send(r);
        const auto answer = guest.receive(2s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(test::Message(*answer).is(Method::Allocate, Class::ErrorResponse));
    }

    // An allocation that stays: relayed data both ways, and drops on it.
    test::UdpClient client(test::kRelayPort);
    test::TurnSession s(client, test::kSecret);
    const auto relayed = s.allocate();
    ASSERT_TRUE(relayed.has_value());
    test::UdpClient peer(0, "198.18.0.2"), other(0, "198.18.0.3");
    ASSERT_TRUE(s.channelBind(0x4001, peer.local()));
    client.send(test::channelData(0x4005, Bytes{1}));  // no_channel
    s.sendIndication(other.local(), Bytes{1});         // no_permission
    EXPECT_FALSE(s.createPermission(test::addr("127.0.0.1", 9)));  // a refused peer
    client.send(test::channelData(0x4001, Bytes{1, 2, 3, 4, 5}));
    ASSERT_TRUE(peer.receiveFrom(2s).has_value());
    peer.sendTo(*relayed, Bytes(3000, 1));  // too_large, beyond the relayed socket's buffer
    peer.sendTo(*relayed, Bytes{2});
    const auto frame = s.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (Bytes{0x40, 0x01, 0x00, 0x01, 2, 0, 0, 0}));

    // Allocations that end: Refresh 0, a lifetime of one second, a TCP
    // connection closed; and a TCP connection that stays open.
    test::UdpClient refreshing(test::kRelayPort), expiring(test::kRelayPort);
    test::TurnSession r(refreshing, test::kSecret), e(expiring, test::kSecret);
    ASSERT_TRUE(r.allocate().has_value());
    EXPECT_TRUE(r.refresh(0));
    ASSERT_TRUE(e.allocate(1).has_value());
    {
        test::TcpClient tcp(test::kRelayPort);
        test::TurnSession t(tcp, test::kSecret);
        ASSERT_TRUE(t.allocate().has_value());
    }
    test::TcpClient open(test::kRelayPort);
    EXPECT_TRUE(test::bindingAnsweredFirst(open, 20));

    std::vector<Row> rows = {
        {"zjo_relay_allocations{transport=\"udp\"}", "1"},
        {"zjo_relay_allocations{transport=\"tcp\"}", "0"},
        {"zjo_relay_allocations_made_total{transport=\"udp\"}", "3"},
        {"zjo_relay_allocations_made_total{transport=\"tcp\"}", "1"},
        {ended("refresh"), "1"},
        {ended("lifetime"), "1"},
        {ended("connection_closed"), "1"},
        {ended("relay_stopping"), "0"},
        {ended("relayed_socket_failed"), "0"},
        {"zjo_relay_relayed_datagrams_total{direction=\"to_peer\"}", "1"},
        {"zjo_relay_relayed_bytes_total{direction=\"to_peer\"}", "5"},
        {"zjo_relay_relayed_datagrams_total{direction=\"to_client\"}", "1"},
        {"zjo_relay_relayed_bytes_total{direction=\"to_client\"}", "1"},
        {drop("too_large"), "2"},
        {drop("malformed"), "1"},
        {drop("unhandled"), "1"},
        {drop("no_allocation"), "1"},
        {drop("no_permission"), "1"},
        {drop("no_channel"), "1"},
        {drop("send_queue_full"), "0"},
        {drop("send_failed"), "0"},
        {drop("loop_behind"), "0"},
        {drop("own_address"), "0"},
        {drop("answer_budget"), "0"},
        {authFailure("missing_attribute"), "1"},
        {authFailure("stale_nonce"), "1"},
        {authFailure("bad_username"), "1"},
        {authFailure("bad_integrity"), "1"},
        {"zjo_relay_peers_refused_total", "1"},
        {"zjo_relay_relayed_ports", "101"},
        {"zjo_relay_relayed_ports_free", "100"},
        {"zjo_relay_tcp_connections", "1"},
    };
    EXPECT_EQ(differences(rows, 5s), "");

    // A TCP client that reads nothing: the relay's queue for it fills, and
    // what found no room is counted.
    test::TcpClient slow(test::kRelayPort, 4096);
    test::TurnSession q(slow, test::kSecret);
    const auto slowRelayed = q.allocate();
    ASSERT_TRUE(slowRelayed.has_value());
    ASSERT_TRUE(q.channelBind(0x4001, peer.local()));
    const std::string line = "Failed to send ChannelData from allocation " + peer.local().toString() + " ";
    bool full = false;
    for (int i = 0; i < 40000 && !full; ++i) {
        peer.sendTo(*slowRelayed, Bytes(1000, 0xAB));
        if (i % 200 == 199) {
            std::this_thread::sleep_for(1ms);
            full = diag.waitFor(line + "send queue full", 0ms);
        }
    }
    ASSERT_TRUE(full || diag.waitFor(line + "send queue full", 2s)) << "the relay never found its queue full";
    const std::string page = get("/metrics");
    EXPECT_NE(sample(page, drop("send_queue_full")), "0");
    EXPECT_NE(sample(page, drop("send_queue_full")), "absent");
    EXPECT_EQ(sample(page, drop("too_large")), "2");
    EXPECT_EQ(sample(page, "zjo_relay_tcp_connections"), "2");
    (void)server->Close();
}

// /health follows the loops: ok while they turn, 503 naming the loop once
// one has been quiet for longer than the relay allows, ok again after.
TEST(RelayMetrics, HealthFollowsTheLoops) {
    NEED_NETNS();
    Config config = test::relayConfig();
    config.Env.metricsAt = test::kMetricsAt;
    config.Env.loops = 2;
    auto server = Start(config);
    ASSERT_TRUE(server.has_value()) << server.error().text;
    const auto bodyOf = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
    std::string answer = get("/health");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(bodyOf(answer), "ok\n");
    EXPECT_EQ(server->Health(), "");

    const auto release = server->HangLoop(1);
    // A little beyond the relay's allowance, however slowly the test runs.
    const auto until = std::chrono::steady_clock::now() + 4 * std::chrono::milliseconds(kHealthyQuietMs);
    while (std::chrono::steady_clock::now() < until) {
        answer = get("/health");
        if (answer.rfind("HTTP/1.1 503 ", 0) == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_EQ(bodyOf(answer).rfind("event loop 1 has not turned for ", 0), 0u) << answer;
    EXPECT_GE(server->QuietMs(), kHealthyQuietMs);

    release();
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) {
        back = get("/health").rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
        if (!back) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back);
    EXPECT_TRUE(server->Close().has_value());
    EXPECT_EQ(server->Health(), "the relay is not listening");
}

}  // namespace
}  // namespace zjo::relay
