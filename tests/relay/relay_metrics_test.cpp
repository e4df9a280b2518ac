// The relay's metrics listener over real sockets, inside the test network
// namespace: /metrics is read again and again while the loops relay, and at
// the end it counts exactly what went through.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "support/loopback.hpp"
#include "support/relay_support.hpp"

namespace zjo::relay {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr const char* kMetricsAt = "127.0.0.1:9641";

// The whole answer to GET path; the listener closes each connection after one.
std::string get(const std::string& path) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9641), ec);
    if (ec) return "connect: " + ec.message();
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(req), ec);
    std::string out;
    std::array<char, 4096> buf{};
    for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf.data(), n);
        if (ec) break;
    }
    return out;
}

std::string sample(const std::string& page, const std::string& key) {
    const auto at = page.find("\n" + key + " ");
    if (at == std::string::npos) return "absent";
    const auto from = at + key.size() + 2;
    return page.substr(from, page.find('\n', from) - from);
}

TEST(RelayMetrics, ScrapedWhileTheLoopsRelayAndExactAfterwards) {
    NEED_NETNS();
    Config config = test::relayConfig();
    config.Env.metricsAt = kMetricsAt;
    auto server = Start(config);
    ASSERT_TRUE(server.has_value()) << server.error().text;

    std::atomic<bool> done{false};
    std::atomic<int> scrapes{0};
    std::thread scraper([&] {
        while (!done) {
            if (get("/metrics").rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++scrapes;
            if (get("/history").rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++scrapes;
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
    (void)server->Close();
    // Closed with the relay.
    EXPECT_EQ(get("/metrics").rfind("connect: ", 0), 0u);
}

// /health follows the loops: ok while they turn, 503 naming the loop once
// one has been quiet for longer than the relay allows, ok again after.
TEST(RelayMetrics, HealthFollowsTheLoops) {
    NEED_NETNS();
    Config config = test::relayConfig();
    config.Env.metricsAt = kMetricsAt;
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
