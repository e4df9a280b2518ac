// The relayed-socket backend, whichever one the build chose (epoll with
// batched calls, or Asio alone): batched receives and sends over loopback,
// and the readiness watch that reports a socket with data.
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "turn/net/loopback.hpp"
#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/readiness.hpp"
#include "turn/net/sys/send_ring.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net::sys {
namespace {

using asio::ip::udp;

using testing::bound;
using testing::nonBlockingBound;
using testing::drain;

// A peer and a relayed socket on loopback; `at` is the relayed socket's address.
struct Loopback {
    asio::io_context io;
    udp::socket peer = bound(io);
    udp::socket raw = bound(io);
    const udp::endpoint at = raw.local_endpoint();
    WatchedSocket relayed{std::move(raw)};
};

struct Slots {
    explicit Slots(std::size_t n, std::size_t size) : storage(n, std::vector<std::uint8_t>(size)), slots(n) {
        for (std::size_t i = 0; i < n; ++i) slots[i].buffer = storage[i];
    }
    std::string text(std::size_t i) const {
        return std::string(reinterpret_cast<const char*>(slots[i].buffer.data()), slots[i].length);
    }
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<RecvSlot> slots;
};

TEST(Backend, ReadinessReportsDataAndTheBatchReadsItInOrder) {
    Loopback l;
    struct Reader final : Readable {
        void onReadable() override {}
    } reader;
    std::vector<Readable*> reports;
    Readiness watch(l.io, [&](std::span<Readable* const> ready) {
        reports.insert(reports.end(), ready.begin(), ready.end());
        l.io.stop();
    });
    ASSERT_TRUE(watch.add(l.relayed, &reader));

    const std::vector<std::string> sent{"one", "two", "a datagram longer than the slot"};
    for (const auto& s : sent) l.peer.send_to(asio::buffer(s), l.at);
    l.io.run_for(std::chrono::seconds(10));  // ends at the first report
    ASSERT_EQ(reports, std::vector<Readable*>{&reader});

    Slots slots(8, 8);
    const auto got = l.relayed.receive(slots.slots);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, 3u) << "fewer than the slots: drained";
    EXPECT_EQ(slots.text(0), "one");
    EXPECT_EQ(slots.text(1), "two");
    EXPECT_FALSE(slots.slots[1].truncated);
    EXPECT_TRUE(slots.slots[2].truncated);
    EXPECT_EQ(slots.text(2), "a datagr") << "cut to the buffer";
    EXPECT_EQ(slots.slots[0].from, l.peer.local_endpoint());
    const auto again = l.relayed.receive(slots.slots);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    watch.remove(l.relayed);
}

TEST(Backend, FullBatchMeansMayBeMore) {
    Loopback l;
    for (int i = 0; i < 5; ++i) l.peer.send_to(asio::buffer(std::to_string(i)), l.at);
    // Loopback datagrams are queued at the receiver by the time send_to returns.
    Slots slots(3, 16);
    auto got = l.relayed.receive(slots.slots);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 3u);
    got = l.relayed.receive(slots.slots);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 2u);
    EXPECT_EQ(slots.text(1), "4");
}

TEST(Backend, SendBatchStopsAtTheFirstFailure) {
    asio::io_context io;
    udp::socket receiver = nonBlockingBound(io);
    WatchedSocket relayed(bound(io));
    const udp::endpoint to = receiver.local_endpoint();
    // An IPv6 destination from an IPv4 socket fails on the spot.
    const udp::endpoint wrongFamily(asio::ip::make_address("::1"), to.port());
    const std::string a = "a", b = "b", c = "c";
    const SendSlot ok[]{{reinterpret_cast<const std::uint8_t*>(a.data()), 1, to, {}},
                        {reinterpret_cast<const std::uint8_t*>(b.data()), 1, to, {}}};
    const SendSlot failing[]{{reinterpret_cast<const std::uint8_t*>(a.data()), 1, to, {}},
                             {reinterpret_cast<const std::uint8_t*>(b.data()), 1, wrongFamily, {}},
                             {reinterpret_cast<const std::uint8_t*>(c.data()), 1, to, {}}};
    auto r = relayed.sendBatch(ok);
    EXPECT_EQ(r.sent, 2u);
    EXPECT_FALSE(r.error);
    r = relayed.sendBatch(failing);
    EXPECT_EQ(r.sent, 1u);
    EXPECT_TRUE(r.error);

    EXPECT_EQ(drain(receiver), (std::vector<std::string>{"a", "b", "a"}));
}

TEST(Backend, ListeningSocketBatchesBothWays) {
    asio::io_context io;
    udp::socket listening = nonBlockingBound(io);
    udp::socket client = nonBlockingBound(io);
    const std::string m = "m";
    const SendSlot slots[]{{reinterpret_cast<const std::uint8_t*>(m.data()), 1, client.local_endpoint(), {}},
                           {reinterpret_cast<const std::uint8_t*>(m.data()), 1, client.local_endpoint(), {}}};
    // Through the Asio socket and through the bare handle several loops share.
    EXPECT_EQ(sendBatch(listening, slots).sent, 2u);
    EXPECT_EQ(sendBatch(listening.native_handle(), slots).sent, 2u);
    Slots in(8, 4);
    const auto got = receiveBatch(client, in.slots);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 4u);
    EXPECT_EQ(in.slots[3].from, listening.local_endpoint());
}

#if defined(__linux__)
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Until the thread sleeps (in the loop's wait, here): what is posted after
// that can reach it only by being woken. Bounded.
void untilAsleep(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 10000; ++i) {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        const auto paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
#else
int threadId() { return 0; }
void untilAsleep(int) {}
#endif

// A loop's thread in run(): a watched socket's data, an Asio socket's
// completion, a timer and a handler posted from another thread are all
// served while it waits, and a stop from another thread ends it. Each step
// waits for the one before, so a wake-up that never comes shows as a
// timeout, not as a slow pass.
TEST(Backend, RunServesEverythingUntilStoppedFromAnotherThread) {
    Loopback l;
    const auto work = asio::make_work_guard(l.io);
    std::promise<std::string> watched, viaAsio, posted;
    std::promise<void> timed;
    std::thread::id loopThread;
    struct Reader final : Readable {
        void onReadable() override {}
    } reader;
    bool reported = false;
    Readiness watch(l.io, [&](std::span<Readable* const>) {
        Slots in(4, 16);
        const auto got = l.relayed.receive(in.slots);
        if (got && *got > 0 && !reported) {
            reported = true;
            watched.set_value(in.text(0));
        }
    });
    ASSERT_TRUE(watch.add(l.relayed, &reader));
    udp::socket asioOwned = bound(l.io);
    std::array<char, 16> buf{};
    asioOwned.async_receive(asio::buffer(buf), [&](const asio::error_code& ec, std::size_t n) {
        viaAsio.set_value(ec ? ec.message() : std::string(buf.data(), n));
    });
    std::promise<decltype(threadId())> started;
    auto done = std::async(std::launch::async, [&] {
        loopThread = std::this_thread::get_id();
        started.set_value(threadId());
        watch.run();
    });
    const auto tid = started.get_future().get();
    const auto within = std::chrono::seconds(10);

    l.peer.send_to(asio::buffer(std::string("to the watch")), l.at);
    auto w = watched.get_future();
    ASSERT_EQ(w.wait_for(within), std::future_status::ready);
    EXPECT_EQ(w.get(), "to the watch");

    l.peer.send_to(asio::buffer(std::string("to asio")), asioOwned.local_endpoint());
    auto a = viaAsio.get_future();
    ASSERT_EQ(a.wait_for(within), std::future_status::ready);
    EXPECT_EQ(a.get(), "to asio");

    asio::steady_timer timer(l.io);
    untilAsleep(tid);
    asio::post(l.io, [&] {
        timer.expires_after(std::chrono::milliseconds(1));
        timer.async_wait([&](const asio::error_code&) { timed.set_value(); });
    });
    watch.wake();
    ASSERT_EQ(timed.get_future().wait_for(within), std::future_status::ready);

    untilAsleep(tid);
    asio::post(l.io, [&] { posted.set_value(std::this_thread::get_id() == loopThread ? "loop" : "elsewhere"); });
    watch.wake();
    auto p = posted.get_future();
    ASSERT_EQ(p.wait_for(within), std::future_status::ready);
    EXPECT_EQ(p.get(), "loop");

    untilAsleep(tid);
    l.io.stop();
    watch.wake();
    ASSERT_EQ(done.wait_for(within), std::future_status::ready) << "stop() ends run()";

    // Run again, as a test's io_context may be: the watch still reports.
    l.io.restart();
    watched = std::promise<std::string>();
    reported = false;
    l.peer.send_to(asio::buffer(std::string("afterwards")), l.at);
    auto later = std::async(std::launch::async, [&] { l.io.run_for(std::chrono::seconds(10)); });
    auto w2 = watched.get_future();
    ASSERT_EQ(w2.wait_for(within), std::future_status::ready);
    EXPECT_EQ(w2.get(), "afterwards");
    l.io.stop();
    later.wait();
    watch.remove(l.relayed);
}

// A socket whose reads keep finding more posts its next read again and
// again: the sockets of the watch are still read in between.
TEST(Backend, RunReadsTheWatchBesideHandlersThatRepostThemselves) {
    Loopback l;
    const auto work = asio::make_work_guard(l.io);
    std::promise<void> watched;
    bool reported = false;
    struct Reader final : Readable {
        void onReadable() override {}
    } reader;
    Readiness watch(l.io, [&](std::span<Readable* const>) {
        Slots in(4, 16);
        const auto got = l.relayed.receive(in.slots);
        if (got && *got > 0 && !reported) {
            reported = true;
            watched.set_value();
        }
    });
    ASSERT_TRUE(watch.add(l.relayed, &reader));
    std::function<void()> busy = [&] {
        if (!l.io.stopped()) asio::post(l.io, busy);
    };
    asio::post(l.io, busy);
    auto done = std::async(std::launch::async, [&] { watch.run(); });
    l.peer.send_to(asio::buffer(std::string("through")), l.at);
    const bool read = watched.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    l.io.stop();
    watch.wake();
    done.wait();
    EXPECT_TRUE(read);
    watch.remove(l.relayed);
}

// Many relayed sockets through one ring: more datagrams than one submission
// holds, each socket's in order, a refused one marked and the rest sent.
TEST(Backend, RingSendsForManySocketsAndMarksEachRefusal) {
    const auto ring = SendRing::open();
    if (!ring) GTEST_SKIP() << "no ring on this system: the outbox sends socket by socket";
    asio::io_context io;
    std::vector<udp::socket> receivers;
    std::vector<std::unique_ptr<WatchedSocket>> sockets;
    for (int i = 0; i < 3; ++i) {
        receivers.push_back(nonBlockingBound(io));
        sockets.push_back(std::make_unique<WatchedSocket>(bound(io)));
    }
    constexpr std::size_t kCount = 270, kRefused = 100;  // beyond one submission of 256
    std::vector<std::string> data;
    std::vector<BatchSender*> senders;
    std::vector<SendSlot> slots;
    for (std::size_t k = 0; k < kCount; ++k) data.push_back(std::to_string(k));
    for (std::size_t k = 0; k < kCount; ++k) {
        auto to = receivers[k % 3].local_endpoint();
        if (k == kRefused) to = udp::endpoint(asio::ip::make_address("::1"), to.port());
        senders.push_back(sockets[k % 3].get());
        slots.push_back({reinterpret_cast<const std::uint8_t*>(data[k].data()), data[k].size(), to, {}});
    }
    std::vector<asio::error_code> errors(kCount);
    ASSERT_EQ(ring->send(senders, slots, errors), kCount);
    for (std::size_t k = 0; k < kCount; ++k) EXPECT_EQ(static_cast<bool>(errors[k]), k == kRefused) << k;
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<std::string> expected;
        for (std::size_t k = i; k < kCount; k += 3)
            if (k != kRefused) expected.push_back(data[k]);
        EXPECT_EQ(drain(receivers[i]), expected) << "receiver " << i;
    }
}

// A sender without a socket the ring can use ends what the ring takes: the
// caller sends from there on, so no socket's datagrams change order.
TEST(Backend, RingStopsBeforeASenderItCannotUse) {
    const auto ring = SendRing::open();
    if (!ring) GTEST_SKIP() << "no ring on this system: the outbox sends socket by socket";
    struct Elsewhere final : BatchSender {
        SendResult sendBatch(std::span<const SendSlot> slots) override { return {slots.size(), {}}; }
    } elsewhere;
    asio::io_context io;
    udp::socket receiver = nonBlockingBound(io);
    WatchedSocket a(bound(io)), closed(bound(io));
    closed.close();
    const std::string m = "m";
    const SendSlot slot{reinterpret_cast<const std::uint8_t*>(m.data()), 1, receiver.local_endpoint(), {}};
    struct Case {
        const char* name;
        std::vector<BatchSender*> senders;
        std::size_t taken;
    };
    const std::vector<Case> cases{
        {"a sender of another kind", {&a, &a, &elsewhere, &a}, 2},
        {"a closed socket", {&a, &closed, &a}, 1},
        {"first of all", {&elsewhere, &a}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SendSlot> slots(c.senders.size(), slot);
        std::vector<asio::error_code> errors(slots.size());
        EXPECT_EQ(ring->send(c.senders, slots, errors), c.taken);
        EXPECT_EQ(drain(receiver).size(), c.taken);
    }
}

}  // namespace
}  // namespace zjo::turn::net::sys
