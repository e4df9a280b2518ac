/*
 * Runs the metrics listener on real loopback sockets and checks what a client sees: answers,
 * refusals, closed connections and start errors. The listeners that are meant to start use port 0,
 * so the system picks a free port, which port() then gives. Client connects, sends bytes and reads
 * until the listener closes, which marks the end of an answer. State used by the callbacks is
 * declared before the listener and so outlives it.
 */
#include "metrics/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace zjo::metrics {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connection to the listener with bounded waits.
class Client {
public:
    explicit Client(unsigned short port) : socket_(io_) {
        asio::error_code ec;
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    // The write blocks and its error is dropped: the listener may answer and close before a long
    // request is written out, and the tests judge by what untilClosed returns.
    void send(const std::string& s) {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(s), ec);
    }
    // Everything until the listener closes the connection; nullopt if it is still open after `wait`.
    std::optional<std::string> untilClosed(std::chrono::milliseconds wait = 10s) {
        std::string got;
        bool closed = false;
        std::array<char, 4096> buf{};
        // Each read starts the next. Any error, end of stream included, ends the chain and counts
        // as closed, so a reset looks the same to the caller as an orderly close.
        std::function<void()> next = [&] {
            socket_.async_read_some(asio::buffer(buf), [&](const asio::error_code& ec, std::size_t n) {
                got.append(buf.data(), n);
                if (ec) {
                    closed = true;
                    return;
                }
                next();
            });
        };
        next();
        // A context that ran out of work stays stopped and would return at once, so it is
        // restarted before each run.
        io_.restart();
        io_.run_for(wait);
        if (!closed) {
            // The pending read refers to the locals above, so it is cancelled and its handler run
            // here, before they go out of scope.
            socket_.cancel();
            io_.restart();
            io_.run();
            return std::nullopt;
        }
        return got;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

// The counter is held by reference and has to outlive the listener. It is atomic because the
// listener collects while the test thread is busy waiting in Client.
Collect counting(std::atomic<int>& calls) {
    return [&calls] {
        ++calls;
        return std::vector<Family>{{"zjo_test_total", "Test.", Kind::Counter, {{"", 7}}}};
    };
}

TEST(Listener, ServesAndAnswersBadRequestsWith4xx) {
    std::atomic<int> calls{0};
    auto l = Listener::Start("127.0.0.1:0", counting(calls));
    ASSERT_TRUE(l) << l.error().text;
    const auto port = (*l)->port();
    struct Case {
        std::string request;
        std::string status;
    };
    const Case kCases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"BREW /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "HTTP/1.1 400 Bad Request"},  // TLS
        {"GET /" + std::string(10000, 'a'), "HTTP/1.1 414 URI Too Long"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.status);
        Client client(port);
        client.send(c.request);
        const auto got = client.untilClosed();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->substr(0, got->find("\r\n")), c.status);
    }
    Client client(port);
    client.send("GET /metrics HTTP/1.0\r\n\r\n");
    const auto got = client.untilClosed();
    ASSERT_TRUE(got);
    // The search includes the blank line, so the body has to begin with the HELP line directly
    // after the header.
    EXPECT_NE(got->find("\r\n\r\n# HELP zjo_test_total Test.\n# TYPE zjo_test_total counter\nzjo_test_total 7\n"),
              std::string::npos);
    (*l)->Close();
    (*l)->Close();
}

// /health is served only when the listener was given its answer, which is
// asked again for each request.
TEST(Listener, HealthRouteAsksEachTime) {
    std::atomic<int> calls{0};
    std::string reason;
    std::mutex m;
    auto l = Listener::Start("127.0.0.1:0", counting(calls), {}, {}, [&] {
        // Runs while the test thread waits in ask, hence the lock around reason. An empty reason
        // means healthy.
        std::lock_guard lock(m);
        return reason;
    });
    ASSERT_TRUE(l) << l.error().text;
    const auto ask = [&](const char* target) {
        Client client((*l)->port());
        client.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
        const auto got = client.untilClosed();
        return got ? *got : std::string("no answer");
    };
    EXPECT_EQ(ask("/health").substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(ask("/health?x").ends_with("\r\n\r\nok\n"));
    {
        // Released before the next ask: if it were held across it, the callback would wait for the
        // lock while ask waited for the answer, until its 10 s ran out.
        std::lock_guard lock(m);
        reason = "event loop 0 has not turned for 6 s";
    }
    const std::string down = ask("/health");
    EXPECT_EQ(down.substr(0, 32), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(down.ends_with("\r\n\r\nevent loop 0 has not turned for 6 s\n")) << down;
    (*l)->Close();

    auto without = Listener::Start("127.0.0.1:0", counting(calls));
    ASSERT_TRUE(without) << without.error().text;
    Client client((*without)->port());
    client.send("GET /health HTTP/1.1\r\n\r\n");
    const auto got = client.untilClosed();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->substr(0, 22), "HTTP/1.1 404 Not Found");
}

// The limits README and SECURITY.md state.
TEST(Listener, DefaultLimits) {
    EXPECT_EQ(Listener::Limits{}.connections, 16u);
    EXPECT_EQ(Listener::Limits{}.deadline, 10s);
}

// True only for a 200 followed by a close. A connection dropped without an answer gives an empty
// string, which counts as a failure.
bool scraped(unsigned short port) {
    Client c(port);
    c.send("GET /metrics HTTP/1.1\r\n\r\n");
    const auto got = c.untilClosed();
    return got && got->starts_with("HTTP/1.1 200 OK");
}

TEST(Listener, IdleConnectionsGiveWayToRequests) {
    std::atomic<int> calls{0};
    auto l = Listener::Start("127.0.0.1:0", counting(calls), {}, Listener::Limits{4, 10s});
    ASSERT_TRUE(l) << l.error().text;
    const auto port = (*l)->port();
    // A stranger holds every connection, one with a request in progress.
    std::vector<std::unique_ptr<Client>> idle;
    // This fills all four places, so the first scrape can be served only if a waiting connection
    // is closed for it.
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Client>(port));
    idle[0]->send("GET /met");
    // Each scrape takes the place of the one that has waited longest: the
    // first of the stranger's, closed with no answer.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(scraped(port)) << "scrape " << i;
    EXPECT_EQ(idle[0]->untilClosed(), std::string());
    // A stranger who opens a new connection before each scrape keeps none out.
    for (int i = 0; i < 8; ++i) {
        // The new connection takes the place the last scrape gave back, so the limit is reached
        // again and the next scrape has to displace one.
        idle.push_back(std::make_unique<Client>(port));
        EXPECT_TRUE(scraped(port)) << "scrape " << i << " beside a new idle connection";
    }
    (*l)->Close();
}

TEST(Listener, ClosesAConnectionThatMissesTheDeadline) {
    std::atomic<int> calls{0};
    auto l = Listener::Start("127.0.0.1:0", counting(calls), {}, Listener::Limits{16, 300ms});
    ASSERT_TRUE(l) << l.error().text;
    // Taken before connecting, so the time measured covers the listener's whole wait and falls
    // below 300 ms only if it closed early.
    const auto start = std::chrono::steady_clock::now();
    Client slow((*l)->port());
    slow.send("GET /met");
    // Closed with no answer, and not before its time.
    EXPECT_EQ(slow.untilClosed(), std::string());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Listener, RefusesAddressesItCannotUse) {
    std::atomic<int> calls{0};
    for (const char* bad : {"", "127.0.0.1", "localhost:9641", "127.0.0.1:70000", "127.0.0.1:x", "[::1:9641"}) {
        SCOPED_TRACE(bad);
        const auto l = Listener::Start(bad, counting(calls));
        ASSERT_FALSE(l);
        // rfind at position 0 tests for a prefix: the error has to name the address as it was
        // given.
        EXPECT_EQ(l.error().text.rfind("metrics address " + std::string(bad) + ": ", 0), 0u) << l.error().text;
    }
    auto first = Listener::Start("127.0.0.1:0", counting(calls));
    ASSERT_TRUE(first);
    // The first listener still holds this port, so the address itself is well formed and it is the
    // listening that fails, with a different prefix.
    const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
    const auto second = Listener::Start(taken, counting(calls));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text.rfind("listen metrics " + taken + ": ", 0), 0u) << second.error().text;
}

}  // namespace
}  // namespace zjo::metrics
