// What the relay's socket tests share: the settings of a relay inside the
// test network namespace (public address 198.18.0.1, peers on 198.18.0.2
// and .3), a check that a port is free again, and a reader of /metrics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "relay/relay.hpp"

namespace zjo::test {

inline constexpr const char* kSecret = "shared-secret";
inline constexpr std::uint16_t kRelayPort = 3478;
inline constexpr std::uint16_t kFirstRelayed = 50000, kLastRelayed = 50100;

inline relay::Config relayConfig() {
    relay::Config c;
    c.Secret = kSecret;
    c.PublicIP = "198.18.0.1";
    c.Port = kRelayPort;
    c.MinPort = kFirstRelayed;
    c.MaxPort = kLastRelayed;
    return c;
}

// True inside the namespace that tests/support/netns.sh makes, which
// says so in ZJO_TEST_IN_NETNS. Anywhere else (under Wine, say) traffic to
// 198.18.0.x could leave the machine, so the tests that need it skip.
inline bool inTestNamespace() {
    const char* flag = std::getenv("ZJO_TEST_IN_NETNS");
    if (flag == nullptr || std::string_view(flag) != "1") return false;
    asio::io_context io;
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    s.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("198.18.0.2"), 0), ec);
    return !ec;
}

// Under CI (CI=true) and in `make test` (ZJO_REQUIRE_NETNS=1) a test that
// needs the namespace and has none fails: a run whose socket tests did not
// run is not a pass. The Windows build's tests run under Wine outside the
// test namespace by design, so they skip there.
inline bool namespaceRequired() {
#ifdef _WIN32
    return false;
#else
    const char* ci = std::getenv("CI");
    const char* required = std::getenv("ZJO_REQUIRE_NETNS");
    return (ci != nullptr && std::string_view(ci) == "true") ||
           (required != nullptr && std::string_view(required) == "1");
#endif
}

#define NEED_NETNS()                                                                            \
    do {                                                                                        \
        if (!::zjo::test::inTestNamespace()) {                                                  \
            if (::zjo::test::namespaceRequired())                                               \
                GTEST_FAIL() << "needs the test network namespace (tests/support/netns.sh), "   \
                                "and under CI=true or make test a missing one fails the run";   \
            GTEST_SKIP() << "needs the test network namespace";                                 \
        }                                                                                       \
    } while (0)

// Where the relay's metrics tests put the operator's listener (inside the
// namespace, so the fixed port is free).
inline constexpr const char* kMetricsAt = "127.0.0.1:9641";
inline constexpr std::uint16_t kMetricsPort = 9641;

// The whole answer to GET path from 127.0.0.1:port; the listener closes each
// connection after one. "connect: ..." when nothing listens.
inline std::string httpGet(std::uint16_t port, const std::string& path) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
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

// The value of one sample ("name{labels}") on a /metrics page, or "absent".
inline std::string sample(const std::string& page, const std::string& key) {
    const auto at = page.find("\n" + key + " ");
    if (at == std::string::npos) return "absent";
    const auto from = at + key.size() + 2;
    return page.substr(from, page.find('\n', from) - from);
}

enum class Proto { Udp, Tcp };

// Whether 0.0.0.0:port can be bound now (TCP: as a listener that allows
// connections in TIME_WAIT, so only another listener counts).
inline bool portFree(Proto proto, std::uint16_t port) {
    asio::io_context io;
    asio::error_code ec;
    if (proto == Proto::Udp) {
        asio::ip::udp::socket s(io);
        s.open(asio::ip::udp::v4(), ec);
        s.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), port), ec);
        return !ec;
    }
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), ec);
    if (!ec) a.listen(1, ec);
    return !ec;
}

// Waits up to `timeout` for the port to be free.
template <class Duration>
bool portFreeWithin(Proto proto, std::uint16_t port, Duration timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!portFree(proto, port)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zjo::test
