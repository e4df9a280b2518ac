// The TCP side on loopback: a listener hands connections to a loop, whose
// connections answer what arrives however the stream is cut, whether the
// client waits for each answer or sends many at once; and a listener logs the
// settings it cannot apply.
#include "turn/net/tcp_entrance.hpp"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "support/turn_client.hpp"
#include "turn/net/socket_count.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::tcp;

PortChooserFn noPorts() {
    return [](asio::io_context&, PortParity) -> Result<BoundSocket> { return fail("no relayed ports here"); };
}

// A loop on its own thread with a TCP entrance and a listener on loopback.
class TcpRelay {
public:
    TcpRelay()
        : shared_(std::make_shared<TcpShared>(TcpSettings{})),
          entrance_(loop_, settings(), noPorts(), shared_),
          work_(asio::make_work_guard(loop_.io())) {
        tcp::acceptor a(loop_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = a.local_endpoint().port();
        listener_.emplace(std::move(a), std::vector<TcpEntrance*>{&entrance_});
        listener_->start();
        thread_ = std::thread([this] { loop_.io().run(); });
    }
    ~TcpRelay() {
        asio::post(loop_.io(), [this] {
            (void)listener_->close();
            entrance_.close();
            work_.reset();
        });
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    static EngineSettings settings() {
        EngineSettings s;
        s.transport = ClientTransport::Tcp;
        return s;
    }
    Loop loop_;
    std::shared_ptr<TcpShared> shared_;
    TcpEntrance entrance_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<TcpListener> listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Reads exactly as many bytes as `into` holds, waiting a bounded time.
bool readAll(asio::io_context& io, tcp::socket& s, std::span<std::uint8_t> into) {
    bool done = false;
    asio::error_code result = asio::error::timed_out;
    asio::async_read(s, asio::buffer(into.data(), into.size()), [&](const asio::error_code& ec, std::size_t) {
        done = true;
        result = ec;
    });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    if (!done) {
        s.cancel();
        io.restart();
        io.run();
    }
    return !result;
}

// One whole STUN message, or nothing.
test::Bytes readMessage(asio::io_context& io, tcp::socket& s) {
    test::Bytes m(20);
    if (!readAll(io, s, m)) return {};
    const std::size_t length = (std::size_t{m[2]} << 8) | m[3];
    m.resize(20 + length);
    if (!readAll(io, s, std::span(m).subspan(20))) return {};
    return m;
}

struct StreamCase {
    const char* name;
    std::size_t requests;
    std::size_t piece;     // bytes per write of the client
    bool waitForEach;      // one request at a time, the next after its answer
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class TcpStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(TcpStream, EveryRequestIsAnsweredInOrder) {
    const auto& c = GetParam();
    TcpRelay relay;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
    s.set_option(tcp::no_delay(true));
    std::vector<test::Request> requests;
    for (std::uint32_t i = 0; i < c.requests; ++i) requests.emplace_back(Method::Binding, i + 1);
    const auto send = [&](std::size_t from, std::size_t to) {
        test::Bytes all;
        for (std::size_t i = from; i < to; ++i) {
            const auto b = requests[i].bytes();
            all.insert(all.end(), b.begin(), b.end());
        }
        for (std::size_t at = 0; at < all.size(); at += c.piece)
            asio::write(s, asio::buffer(all.data() + at, std::min(c.piece, all.size() - at)));
    };
    if (!c.waitForEach) send(0, c.requests);
    for (std::size_t i = 0; i < c.requests; ++i) {
        if (c.waitForEach) send(i, i + 1);
        const auto m = readMessage(io, s);
        ASSERT_FALSE(m.empty()) << "no answer to request " << i;
        test::Message answer(m);
        EXPECT_EQ(answer.cls(), Class::SuccessResponse);
        EXPECT_TRUE(std::ranges::equal(answer.transactionId(), requests[i].id())) << "answer " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, TcpStream,
                         ::testing::Values(StreamCase{"OneAtATime", 30, 1000, true},
                                           StreamCase{"OneAtATimeInBytes", 10, 1, true},
                                           StreamCase{"ManyAtOnce", 400, 64 * 1024, false},
                                           StreamCase{"ManyInOddPieces", 200, 7, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TcpListener, SettingsItCannotApplyAreLogged) {
    std::vector<std::string> lines;
    log::setSink([&](std::string_view l) { lines.emplace_back(l); });
    {
        Loop loop;
        TcpEntrance entrance(loop, EngineSettings{}, noPorts(), std::make_shared<TcpShared>(TcpSettings{}));
        // Never opened: no option can be set on it.
        TcpListener listener(tcp::acceptor(loop.io()), {&entrance});
        listener.start();
        EXPECT_TRUE(listener.close().has_value());
        entrance.close();
    }
    log::resetSink();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("TCP send buffer size not applied: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("TCP receive buffer size not applied: "), std::string::npos) << lines[1];
}

// The limits README and SECURITY.md state, as figures.
TEST(TcpSettings, Defaults) {
    const TcpSettings s;
    EXPECT_EQ(s.socketBuffer, 256u * 1024);
    EXPECT_EQ(s.connectionQueue, 64u * 1024);
    EXPECT_EQ(s.totalQueue, 32u * 1024 * 1024);
    EXPECT_EQ(s.idleMs, 30'000);
    EXPECT_EQ(s.stallMs, 15'000);
}

TEST(TcpListener, DescriptorReserveIsAnEighthOfTheLimitAndAtLeast16) {
    const std::pair<std::size_t, std::size_t> kRows[] = {
        {0, 16}, {64, 16}, {128, 16}, {136, 17}, {1024, 128}, {4096, 512}, {1048576, 131072},
    };
    for (const auto& [limit, reserve] : kRows) EXPECT_EQ(TcpListener::reserveFor(limit), reserve) << limit;
}

// The time rules, on a clock the test sets: idle 1000 ms, stall 400 ms.
TEST(TcpConnection, OverdueWhenIdleOrStalledForTheirTime) {
    TcpSettings s;
    s.idleMs = 1000;
    s.stallMs = 400;
    struct Row {
        const char* name;
        std::int64_t withoutAllocationSince;
        bool waiting;
        std::int64_t lastProgress;
        std::int64_t now;
        bool overdue;
    };
    const Row kRows[] = {
        {"without an allocation, 1 ms short", 0, false, 0, 999, false},
        {"without an allocation, exactly idle", 0, false, 0, 1000, true},
        {"an allocation seen now", 5000, false, 0, 5000, false},
        {"waiting, 1 ms short of the stall", 5000, true, 4601, 5000, false},
        {"waiting, exactly the stall", 5000, true, 4600, 5000, true},
        {"nothing waiting, long without progress", 5000, false, 0, 5000, false},
        {"clock before the marks", 5000, true, 5000, 4000, false},
    };
    for (const auto& r : kRows)
        EXPECT_EQ(overdueAt(s, r.withoutAllocationSince, r.waiting, r.lastProgress, r.now), r.overdue) << r.name;
}

TEST(TcpConnection, SweepPeriodIsAQuarterOfTheShorterLimitWithin20MsTo1s) {
    struct Row {
        std::int64_t idleMs, stallMs, periodMs;
    };
    const Row kRows[] = {
        {30'000, 15'000, 1000}, {1500, 3000, 375}, {3000, 1500, 375}, {60, 1000, 20}, {4000, 4004, 1000},
    };
    for (const auto& r : kRows) {
        TcpSettings s;
        s.idleMs = r.idleMs;
        s.stallMs = r.stallMs;
        EXPECT_EQ(sweepPeriodMs(s), r.periodMs) << r.idleMs << "/" << r.stallMs;
    }
}

}  // namespace
}  // namespace zjo::turn::net
