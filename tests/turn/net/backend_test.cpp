// The relayed-socket backend, whichever one the build chose (epoll with
// batched calls, or Asio alone): batched receives and sends over loopback,
// and the readiness watch that reports a socket with data.
#include <chrono>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/readiness.hpp"
#include "turn/net/sys/relayed_socket.hpp"

namespace zjo::turn::net::sys {
namespace {

using asio::ip::udp;

udp::socket bound(asio::io_context& io) {
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s;
}

// A peer and a relayed socket on loopback; `at` is the relayed socket's address.
struct Loopback {
    asio::io_context io;
    udp::socket peer = bound(io);
    udp::socket raw = bound(io);
    const udp::endpoint at = raw.local_endpoint();
    RelayedSocket relayed{std::move(raw)};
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
    udp::socket receiver = bound(io);
    receiver.non_blocking(true);
    RelayedSocket relayed(bound(io));
    const udp::endpoint to = receiver.local_endpoint();
    // An IPv6 destination from an IPv4 socket fails on the spot.
    const udp::endpoint wrongFamily(asio::ip::make_address("::1"), to.port());
    const std::string a = "a", b = "b", c = "c";
    const SendSlot ok[]{{reinterpret_cast<const std::uint8_t*>(a.data()), 1, to},
                        {reinterpret_cast<const std::uint8_t*>(b.data()), 1, to}};
    const SendSlot failing[]{{reinterpret_cast<const std::uint8_t*>(a.data()), 1, to},
                             {reinterpret_cast<const std::uint8_t*>(b.data()), 1, wrongFamily},
                             {reinterpret_cast<const std::uint8_t*>(c.data()), 1, to}};
    auto r = relayed.sendBatch(ok);
    EXPECT_EQ(r.sent, 2u);
    EXPECT_FALSE(r.error);
    r = relayed.sendBatch(failing);
    EXPECT_EQ(r.sent, 1u);
    EXPECT_TRUE(r.error);

    std::vector<std::string> got;
    std::array<char, 16> buf{};
    asio::error_code ec;
    for (;;) {
        const std::size_t n = receiver.receive(asio::buffer(buf), 0, ec);
        if (ec) break;
        got.emplace_back(buf.data(), n);
    }
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(Backend, ListeningSocketBatchesBothWays) {
    asio::io_context io;
    udp::socket listening = bound(io);
    listening.non_blocking(true);
    udp::socket client = bound(io);
    client.non_blocking(true);
    const std::string m = "m";
    const SendSlot slots[]{{reinterpret_cast<const std::uint8_t*>(m.data()), 1, client.local_endpoint()},
                           {reinterpret_cast<const std::uint8_t*>(m.data()), 1, client.local_endpoint()}};
    // Through the Asio socket and through the bare handle several loops share.
    EXPECT_EQ(sendBatch(listening, slots).sent, 2u);
    EXPECT_EQ(sendBatch(listening.native_handle(), slots).sent, 2u);
    Slots in(8, 4);
    const auto got = receiveBatch(client, in.slots);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 4u);
    EXPECT_EQ(in.slots[3].from, listening.local_endpoint());
}

}  // namespace
}  // namespace zjo::turn::net::sys
