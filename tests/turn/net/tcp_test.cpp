// The TCP side on loopback: a listener hands connections to a loop, whose
// connections answer what arrives however the stream is cut, whether the
// client waits for each answer or sends many at once; hold small kernel
// buffers until their first allocation; and take at most their share of
// frames in each pass of the loop.
#include "turn/net/internal/tcp_connection.hpp"
#include "turn/net/tcp_entrance.hpp"
#include "turn/net/tcp_listener.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/steady_timer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/turn_client.hpp"
#include "turn/net/convert.hpp"
#include "turn/net/internal/socket_count.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::tcp;

PortChooserFn noPorts() {
    return [](asio::io_context&, PortParity) -> Result<BoundSocket> { return fail("no relayed ports here"); };
}

// A loop on its own thread with a TCP entrance and a listener on loopback.
class TcpRelay {
public:
    explicit TcpRelay(EngineSettings settings = tcpSettings(), PortChooserFn chooser = noPorts())
        : shared_(std::make_shared<TcpShared>(TcpSettings{})),
          entrance_(loop_, settings, std::move(chooser), shared_),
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
            // The watch of relayed sockets waits on for ever.
            loop_.stop();
        });
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // The kernel buffers of its connections, read on the loop's thread.
    std::vector<TcpEntrance::Buffers> buffers() {
        std::promise<std::vector<TcpEntrance::Buffers>> got;
        asio::post(loop_.io(), [&] { got.set_value(entrance_.socketBuffers()); });
        return got.get_future().get();
    }

    static EngineSettings tcpSettings() {
        EngineSettings s;
        s.transport = ClientTransport::Tcp;
        return s;
    }

private:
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

using Sizes = std::pair<std::size_t, std::size_t>;  // receive, send

// What the system makes of a buffer size on a TCP socket (Linux doubles it,
// within its limits).
Sizes systemBuffers(std::size_t size) {
    asio::io_context io;
    tcp::socket s(io);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(size)));
    s.set_option(asio::socket_base::send_buffer_size(static_cast<int>(size)));
    asio::socket_base::receive_buffer_size receive;
    asio::socket_base::send_buffer_size send;
    s.get_option(receive);
    s.get_option(send);
    return {static_cast<std::size_t>(receive.value()), static_cast<std::size_t>(send.value())};
}

std::vector<Sizes> sizes(const std::vector<TcpEntrance::Buffers>& buffers) {
    std::vector<Sizes> out;
    for (const auto& b : buffers) out.emplace_back(b.receive, b.send);
    return out;
}

// A connection holds small kernel buffers until its first allocation, and
// the large ones from the answer to it on.
TEST(TcpConnection, SmallBuffersUntilTheFirstAllocation) {
    constexpr std::string_view kSecret = "buffer test secret", kRealm = "test";
    EngineSettings settings = TcpRelay::tcpSettings();
    settings.auth.realm = std::string(kRealm);
    settings.auth.nonceKey.fill(0x3c);
    settings.auth.check = [&](std::string_view user, std::string_view realm, const TransportAddress&,
                              std::int64_t) -> std::optional<Key> {
        return test::credentials(kSecret, user, realm).key;
    };
    const PortChooserFn ports = [](asio::io_context& io, PortParity) -> Result<BoundSocket> {
        asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto at = toTransport(s.local_endpoint());
        return BoundSocket{std::move(s), at};
    };
    TcpRelay relay(settings, ports);
    const TcpSettings defaults;
    const auto small = systemBuffers(defaults.unallocatedBuffer), large = systemBuffers(defaults.socketBuffer);
    ASSERT_NE(small, large);

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
    s.set_option(tcp::no_delay(true));
    const auto ask = [&](const test::Bytes& request) {
        asio::write(s, asio::buffer(request));
        return test::Message(readMessage(io, s));
    };
    // Answered without an allocation: a Binding, then the challenge.
    EXPECT_EQ(ask(test::Request(Method::Binding, 1).bytes()).cls(), Class::SuccessResponse);
    test::Request first(Method::Allocate, 2);
    first.transport();
    const auto challenge = ask(first.bytes());
    ASSERT_EQ(test::errorCode(challenge), 401);
    EXPECT_EQ(sizes(relay.buffers()), std::vector<Sizes>{small});

    const auto creds = test::credentials(kSecret, "user", kRealm);
    test::Request allocate(Method::Allocate, 3);
    allocate.transport();
    const auto answer = ask(allocate.sign(creds, test::text(challenge, Attr::Nonce)));
    ASSERT_TRUE(answer.is(Method::Allocate, Class::SuccessResponse)) << test::errorCode(answer).value_or(0);
    EXPECT_EQ(sizes(relay.buffers()), std::vector<Sizes>{large});
}

// A stream of frames the relay drops, as one stranger sends them, with the
// loop run as the relay runs it and a handler that comes back in each of its
// passes: between two of its runs the connection handles at most its share.
TEST(TcpConnection, HandlesAtMostItsShareOfFramesPerPass) {
    struct Case {
        const char* name;
        std::size_t frames, dataBytes;
        std::size_t share;  // frames per pass at most
    };
    const Case kCases[] = {
        {"tiny ChannelData", 1000, 0, TcpEntrance::kFramesPerPass},
        // 1004 bytes each: the bytes' bound comes first, after the frame that reaches it.
        {"large ChannelData", 60, 1000, TcpEntrance::kBytesPerPass / 1004 + 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::DiagCapture diag;
        EngineSettings settings = TcpRelay::tcpSettings();
        settings.diagnostics = diag.channel();
        Loop loop;
        TcpEntrance entrance(loop, settings, noPorts(), std::make_shared<TcpShared>(TcpSettings{}));
        tcp::acceptor a(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = a.local_endpoint().port();
        TcpListener listener(std::move(a), {&entrance});
        listener.start();

        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const test::Bytes data(c.dataBytes, 0x55);
        test::Bytes stream;
        for (std::size_t i = 0; i < c.frames; ++i) {
            const auto frame = test::channelData(0x4000, data);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        asio::write(s, asio::buffer(stream));

        const auto dropped = [&] { return counterAt(entrance.engine().stats().dropped, Drop::NoAllocation).value(); };
        std::vector<std::uint64_t> seen;
        std::function<void()> tick = [&] {
            seen.push_back(dropped());
            if (seen.back() < c.frames && seen.size() < 1'000'000) return loop.nextPass(tick);
            (void)listener.close();
            entrance.close();
            loop.stop();
        };
        loop.nextPass(tick);
        asio::steady_timer giveUp(loop.io(), std::chrono::seconds(10));
        giveUp.async_wait([&](const asio::error_code& ec) {
            if (!ec) loop.stop();
        });
        loop.run();
        ASSERT_EQ(dropped(), c.frames);
        std::uint64_t most = 0;
        for (std::size_t i = 1; i < seen.size(); ++i) most = std::max(most, seen[i] - seen[i - 1]);
        EXPECT_LE(most, c.share);
        // Tiny frames: a read holds more than a share, and the connection takes all of it.
        if (c.dataBytes == 0) {
            EXPECT_EQ(most, c.share);
        }
        // Every dropped frame has its line.
        ASSERT_TRUE(diag.channel()->flush());
        EXPECT_EQ(diag.messages().size(), c.frames);
    }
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

TEST(TcpEntrance, SweepPeriodIsAQuarterOfTheShorterLimitWithin20MsTo1s) {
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
