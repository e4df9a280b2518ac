// The outbox sends what a batch queued socket by socket, in order, and gets
// past a datagram the system refuses without losing the rest; gathered into
// one call for several sockets, the same datagrams leave.
#include "turn/net/internal/outbox.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "turn/net/loopback.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::udp;

// Records every datagram sent and every call made; refuses the datagrams
// whose place among all it was offered is scripted, as sendBatch does:
// what came before goes out, the error comes back.
class FakeSender final : public sys::BatchSender {
public:
    // `refuse` holds places counted from 0 over all calls to this sender, not within one call.
    FakeSender(char name, std::set<int> refuse, std::vector<std::string>& log)
        : name_(name), refuse_(std::move(refuse)), log_(log) {}

    sys::SendResult sendBatch(std::span<const sys::SendSlot> slots) override {
        // Records what was offered, not what went out, so a retry after a refusal shows up as a
        // second, smaller entry.
        calls.push_back(slots.size());
        sys::SendResult r;
        for (const auto& s : slots) {
            // The count moves on for a refused datagram too, while those behind it are not counted
            // until offered again. With {1} refused of three, the first call sends place 0 and
            // stops at 1; the next call offers the third datagram as place 2, giving calls {3, 1}.
            if (refuse_.contains(offered_++)) {
                r.error = asio::error::no_buffer_space;
                return r;
            }
            // An entry reads sender, data, destination port: "a:d0@1".
            log_.push_back(std::string(1, name_) + ":" +
                           std::string(reinterpret_cast<const char*>(s.data), s.length) + "@" +
                           std::to_string(s.to.port()));
            ++r.sent;
        }
        return r;
    }
    std::vector<std::size_t> calls;  // batch sizes offered

private:
    char name_;
    std::set<int> refuse_;
    int offered_ = 0;
    std::vector<std::string>& log_;
};

udp::endpoint to(std::uint16_t port) { return udp::endpoint(asio::ip::make_address("198.18.0.9"), port); }

// A view, not a copy: what goes to push() through it must outlive the flush, while pushCopy() lets
// the string change at once.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Queued {
    char sender;      // 'a' or 'b'
    std::string data;
    bool answer;      // queued as a copy, as answers are
};

TEST(Outbox, FlushGroupsRunsBySocketAndGetsPastRefusals) {
    const std::vector<std::string> d{"d0", "d1", "d2", "d3", "d4"};
    struct Case {
        const char* name;
        std::vector<Queued> queued;
        std::set<int> refuseA, refuseB;  // offered datagrams each socket refuses
        std::vector<std::string> sent;
        // The size of each sendBatch call in order, which shows both how runs were grouped and
        // where a run resumed after a refusal.
        std::vector<std::size_t> callsA, callsB;
        std::uint64_t failures;  // relayed datagrams only, answers not counted
        std::size_t errorLines;
    };
    // In "every one refused, in two runs", a is offered two and refuses the first, is offered the
    // remaining one and refuses that, hence {2, 1}; b then gets its own call of one. In the last
    // case b refuses the end of its run, so nothing is left to retry and its calls stay {2}.
    const std::vector<Case> cases{
        {"one socket, one call",
         {{'a', d[0], false}, {'a', d[1], false}, {'a', d[2], true}},
         {}, {}, {"a:d0@1", "a:d1@1", "a:d2@1"}, {3}, {}, 0, 0},
        {"runs by socket, in queue order",
         {{'a', d[0], false}, {'a', d[1], false}, {'b', d[2], false}, {'a', d[3], true}},
         {}, {}, {"a:d0@1", "a:d1@1", "b:d2@1", "a:d3@1"}, {2, 1}, {1}, 0, 0},
        {"a refused datagram is skipped, the run goes on",
         {{'a', d[0], false}, {'a', d[1], false}, {'a', d[2], false}},
         {1}, {}, {"a:d0@1", "a:d2@1"}, {3, 1}, {}, 1, 1},
        {"the first one refused",
         {{'a', d[0], false}, {'a', d[1], false}},
         {0}, {}, {"a:d1@1"}, {2, 1}, {}, 1, 1},
        {"a refused answer is not counted",
         {{'a', d[0], true}, {'b', d[1], false}},
         {0}, {}, {"b:d1@1"}, {1}, {1}, 0, 0},
        {"every one refused, in two runs",
         {{'a', d[0], false}, {'a', d[1], false}, {'b', d[2], false}},
         {0, 1}, {0}, {}, {2, 1}, {1}, 3, 3},
        {"the last of a run refused, the next run goes out",
         {{'b', d[0], false}, {'b', d[1], false}, {'a', d[2], false}},
         {}, {1}, {"b:d0@1", "a:d2@1"}, {1}, {2}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::DiagCapture diag;
        std::vector<std::string> log;
        // Both senders write to one log, so its order also checks the order between sockets.
        FakeSender a('a', c.refuseA, log), b('b', c.refuseB, log);
        Counter failed;
        Outbox outbox;
        outbox.countFailures(&failed);
        outbox.reportTo(diag.channel());
        for (const auto& q : c.queued) {
            FakeSender& s = q.sender == 'a' ? a : b;
            // An answer is queued without a traffic kind or client. Its refusal is expected to
            // leave both the failure counter and the diagnostics untouched.
            if (q.answer) outbox.pushCopy(s, bytes(q.data), to(1));
            else outbox.push(s, bytes(q.data), to(1), Traffic::ChannelDataToPeer, TransportAddress{});
        }
        EXPECT_FALSE(outbox.empty());
        outbox.flush();
        EXPECT_TRUE(outbox.empty());
        EXPECT_EQ(log, c.sent);
        EXPECT_EQ(a.calls, c.callsA);
        EXPECT_EQ(b.calls, c.callsB);
        EXPECT_EQ(failed.value(), c.failures);
        EXPECT_EQ(diag.messages().size(), c.errorLines);
        // Flushed means forgotten: a second flush sends nothing.
        outbox.flush();
        EXPECT_EQ(log, c.sent);
    }
}

// The report must name the kind of traffic and the client it came from, and must work without a
// failure counter.
TEST(Outbox, RefusalIsReportedWithTheSubject) {
    const test::DiagCapture diag;
    std::vector<std::string> log;
    FakeSender a('a', {0}, log);
    Outbox outbox;  // no counter: reporting alone
    outbox.reportTo(diag.channel());
    const std::string data = "x";
    TransportAddress client;
    client.ip = IpAddress::v4(0xC6120005);
    client.port = 4000;
    outbox.push(a, bytes(data), to(1), Traffic::SendToPeer, client);
    outbox.flush();
    ASSERT_EQ(diag.messages().size(), 1u);
    EXPECT_NE(diag.messages()[0].find("Send-indication from 198.18.0.5:4000"), std::string::npos)
        << diag.messages()[0];
}

TEST(Outbox, CopiesOutliveTheirSource) {
    std::vector<std::string> log;
    FakeSender a('a', {}, log);
    Outbox outbox;
    for (int i = 0; i < 100; ++i) {
        std::string answer = "answer" + std::to_string(i);
        outbox.pushCopy(a, bytes(answer), to(static_cast<std::uint16_t>(i + 1)));
        // Overwrites the same number of characters, so a mere view of the string would send '#'
        // signs. The string is also gone by the time of the flush.
        answer.assign(answer.size(), '#');  // the caller's buffer is reused
    }
    outbox.flush();
    ASSERT_EQ(log.size(), 100u);
    EXPECT_EQ(log.front(), "a:answer0@1");
    EXPECT_EQ(log.back(), "a:answer99@100");
}

// release() sends the queued datagrams of one socket ahead of the flush, with the same skipping
// and counting of refusals, and leaves the other socket's queue as it was.
TEST(Outbox, ReleaseSendsOneSocketsShareNowAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::set<int> refuseA;
        std::vector<std::string> released;  // sent by release(a)
        std::uint64_t failures;
        std::vector<std::size_t> callsA;
    };
    // With all three refused, each call drops its first datagram and offers the rest again: 3,
    // then 2, then 1, and three failures.
    const std::vector<Case> cases{
        {"all sent", {}, {"a:a0@1", "a:a1@1", "a:a2@1"}, 0, {3}},
        {"the middle one refused", {1}, {"a:a0@1", "a:a2@1"}, 1, {3, 1}},
        {"all refused", {0, 1, 2}, {}, 3, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::DiagCapture diag;
        std::vector<std::string> log;
        FakeSender a('a', c.refuseA, log), b('b', {}, log);
        Counter failed;
        Outbox outbox;
        outbox.countFailures(&failed);
        outbox.reportTo(diag.channel());
        // The two sockets alternate, so a's three datagrams must be picked from between b's and
        // still go out in a single call of three.
        const std::vector<std::string> data{"a0", "b0", "a1", "b1", "a2"};
        for (const auto& s : data)
            outbox.push(s[0] == 'a' ? a : b, bytes(s), to(1), Traffic::ChannelDataToClient, TransportAddress{});
        outbox.release(a);
        EXPECT_EQ(log, c.released);
        EXPECT_EQ(failed.value(), c.failures);
        EXPECT_FALSE(outbox.empty());
        // The other socket's datagrams stay, in order, and leave as one run.
        log.clear();
        outbox.flush();
        EXPECT_EQ(log, (std::vector<std::string>{"b:b0@1", "b:b1@1"}));
        // With a's datagrams gone from between them, b0 and b1 are neighbours and share one call.
        EXPECT_EQ(b.calls, std::vector<std::size_t>{2});
        // Checked after the flush as well, so it also shows that the flush offered a nothing it
        // had already been given by release().
        EXPECT_EQ(a.calls, c.callsA);
    }
}

TEST(Outbox, ReleaseOfTheOnlySocketEmptiesIt) {
    std::vector<std::string> log;
    FakeSender a('a', {}, log), b('b', {}, log);
    Outbox outbox;
    const std::string s = "x";
    outbox.push(a, bytes(s), to(1), Traffic::ChannelDataToPeer, TransportAddress{});
    // Releasing a socket with nothing queued must make no call at all, not even an empty one, and
    // must leave a's datagram in place.
    outbox.release(b);  // nothing of b's queued
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(b.calls.empty());
    outbox.release(a);
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(log, std::vector<std::string>{"a:x@1"});
}

// Three relayed sockets on loopback, each sending to a receiver of its own.
struct ThreeSockets {
    ThreeSockets() {
        for (int i = 0; i < 3; ++i) {
            receivers.push_back(testing::nonBlockingBound(io));
            // Held by pointer so that a sender keeps its address when the vector grows; the outbox
            // is given references to these objects.
            senders.push_back(std::make_unique<sys::WatchedSocket>(testing::bound(io)));
        }
    }
    std::vector<std::string> received(std::size_t i) { return testing::drain(receivers[i]); }
    // Declared before the sockets, so it is built before them and destroyed after them, as Asio
    // sockets need their io_context for as long as they live.
    asio::io_context io;
    std::vector<udp::socket> receivers;
    std::vector<std::unique_ptr<sys::WatchedSocket>> senders;
};

// Runs each case twice, with and without gathering, and expects the same datagrams at each
// receiver, the same failure count and the same number of reports.
TEST(Outbox, GatheredOrSocketBySocketTheSameDatagramsLeave) {
    struct Item {
        std::size_t socket;
        std::string data;
        bool answer = false;
        bool wrongFamily = false;  // an IPv6 destination, which the IPv4 socket refuses on the spot
    };
    struct Case {
        const char* name;
        std::vector<Item> queued;
        int closed;  // the socket closed before the flush; -1: none
        std::array<std::vector<std::string>, 3> received;
        std::uint64_t failures;
    };
    // In the first case b1 and c1 are both refused, but c1 is an answer, so one failure counts. In
    // the second, both datagrams of the closed socket 2 fail, while those queued around them still
    // arrive.
    const std::vector<Case> cases{
        {"interleaved, a relayed datagram and an answer refused",
         {{0, "a0"}, {1, "b0"}, {2, "c0"}, {0, "a1"}, {1, "b1", false, true}, {0, "a2"}, {2, "c1", true, true},
          {1, "b2"}, {2, "c2"}},
         -1, {{{"a0", "a1", "a2"}, {"b0", "b2"}, {"c0", "c2"}}}, 1},
        {"a closed socket among open ones",
         {{0, "a0"}, {2, "c0"}, {1, "b0"}, {2, "c1"}, {0, "a1"}}, 2, {{{"a0", "a1"}, {"b0"}, {}}}, 2},
        {"one socket", {{1, "b0"}, {1, "b1"}}, -1, {{{}, {"b0", "b1"}, {}}}, 0},
    };
    // Gathering needs a send ring, which may not open on the machine running the test. Asking for
    // it then leaves gathering() false, and the results must be the same.
    const bool ring = sys::SendRing::open() != nullptr;
    for (const auto& c : cases) {
        for (const bool gather : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (gather ? ", gathered" : ", socket by socket"));
            const test::DiagCapture diag;
            ThreeSockets s;
            // Closes the socket but keeps the sender object, which the outbox still refers to when
            // it flushes.
            if (c.closed >= 0) s.senders[static_cast<std::size_t>(c.closed)]->close();
            Counter failed;
            Outbox outbox;
            outbox.gatherSockets(gather);
            outbox.countFailures(&failed);
            outbox.reportTo(diag.channel());
            EXPECT_EQ(outbox.gathering(), gather && ring);
            for (const auto& q : c.queued) {
                const auto at = s.receivers[q.socket].local_endpoint();
                // Keeps the receiver's port and changes only the address family.
                const udp::endpoint to = q.wrongFamily ? udp::endpoint(asio::ip::make_address("::1"), at.port()) : at;
                if (q.answer) outbox.pushCopy(*s.senders[q.socket], bytes(q.data), to);
                else outbox.push(*s.senders[q.socket], bytes(q.data), to, Traffic::ChannelDataToPeer, TransportAddress{});
            }
            outbox.flush();
            // Receivers are read only after the flush. They do not block, so a missing datagram
            // shows as a shorter list rather than a hang.
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.received(i), c.received[i]) << "socket " << i;
            EXPECT_EQ(failed.value(), c.failures);
            EXPECT_EQ(diag.messages().size(), c.failures);
        }
    }
}

}  // namespace
}  // namespace zjo::turn::net
