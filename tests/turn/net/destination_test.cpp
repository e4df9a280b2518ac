// A machine with several addresses: the listening socket, bound to 0.0.0.0,
// learns which of them each datagram was sent to, and everything it sends
// back leaves from that one, through every send path. On loopback, where
// 127.0.0.2 and 127.0.0.3 are the machine's own as 127.0.0.1 is, and a
// reply to 127.0.0.1 left to the routes leaves from 127.0.0.1.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "turn/net/loopback.hpp"
#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/send_ring.hpp"
#include "turn/net/sys/shared_receive.hpp"
#include "turn/net/sys/socket_options.hpp"
#include "turn/net/sys/watched_socket.hpp"
#include "turn/net/udp_entrance.hpp"
#include "turn/net/udp_fan_in.hpp"
#include "support/turn_client.hpp"

#if defined(_WIN32)
#include "turn/net/sys/destination_win32.hpp"
#endif

namespace zjo::turn::net {
namespace {

using asio::ip::udp;

const auto kOther = asio::ip::make_address_v4("127.0.0.2");
const auto kThird = asio::ip::make_address_v4("127.0.0.3");

// Wine takes WSASendMsg's IP_PKTINFO without applying it: what Windows
// sends from the address given leaves there from the route's choice. Under
// Wine the tests below check that such datagrams still go out, and
// ControlMessageCarriesTheSource checks the message Windows reads.
bool sourceIgnored() {
#if defined(_WIN32)
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// The address a datagram sent from `source` arrives from here.
asio::ip::address arrivesFrom(const asio::ip::address_v4& source) {
    return sourceIgnored() ? asio::ip::make_address("127.0.0.1") : asio::ip::address(source);
}

udp::socket onAny(asio::io_context& io) {
    return udp::socket(io, udp::endpoint(asio::ip::address_v4::any(), 0));
}

// The next datagram at s and who sent it, waiting a bounded time.
std::optional<std::pair<std::string, udp::endpoint>> next(udp::socket& s) {
    asio::io_context& io = static_cast<asio::io_context&>(s.get_executor().context());
    std::array<char, 2048> buf{};
    udp::endpoint from;
    std::optional<std::pair<std::string, udp::endpoint>> got;
    s.async_receive_from(asio::buffer(buf), from, [&](const asio::error_code& ec, std::size_t n) {
        if (!ec) got.emplace(std::string(buf.data(), n), from);
    });
    io.restart();
    io.run_for(std::chrono::seconds(5));
    if (!got) {
        s.cancel();
        io.restart();
        io.run();
    }
    return got;
}

TEST(Destinations, EachDatagramTellsTheAddressItWasSentTo) {
    asio::io_context io;
    udp::socket listening = onAny(io);
    ASSERT_FALSE(sys::reportDestinations(listening));
    listening.non_blocking(true);
    const auto port = listening.local_endpoint().port();
    udp::socket client = testing::bound(io);
    for (const auto& to : {kOther, kThird, asio::ip::make_address_v4("127.0.0.1")})
        client.send_to(asio::buffer("x", 1), udp::endpoint(to, port));

    std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(64));
    std::vector<sys::RecvSlot> slots(4);
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = storage[i];
    const auto got = sys::receiveBatch(listening, slots);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, 3u);
    EXPECT_EQ(slots[0].to, kOther);
    EXPECT_EQ(slots[1].to, kThird);
    EXPECT_EQ(slots[2].to.to_string(), "127.0.0.1");
    EXPECT_EQ(slots[0].from, client.local_endpoint());

    // The fan-in's receive, which several threads keep outstanding.
    client.send_to(asio::buffer("z", 1), udp::endpoint(kThird, port));
    sys::SharedReceive shared(64);
    asio::error_code result = asio::error::timed_out;
    shared.start(listening, [&](const asio::error_code& ec, std::size_t) { result = ec; });
    io.run_for(std::chrono::seconds(5));
    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ(shared.to(), kThird);
    EXPECT_EQ(shared.from(), client.local_endpoint());

    // A socket that was not asked reports none.
    udp::socket plain = onAny(io);
    plain.non_blocking(true);
    client.send_to(asio::buffer("y", 1), udp::endpoint(kOther, plain.local_endpoint().port()));
    ASSERT_EQ(sys::receiveBatch(plain, std::span(slots).first(1)).value_or(0), 1u);
    EXPECT_TRUE(slots[0].to.is_unspecified());
}

// Every way a datagram leaves a socket bound to 0.0.0.0: with a source it
// comes from that address; without one, from the route's choice.
TEST(Destinations, EverySendPathLeavesFromTheSourceGiven) {
    asio::io_context io;
    udp::socket client = testing::bound(io);
    const udp::endpoint to = client.local_endpoint();
    const std::string m = "m";
    const auto* data = reinterpret_cast<const std::uint8_t*>(m.data());

    struct Path {
        const char* name;
        std::function<void(udp::socket& sender, std::span<const sys::SendSlot>)> send;
    };
    const auto ring = sys::SendRing::open();
    std::vector<Path> paths{
        {"asio socket", [](udp::socket& s, auto slots) { EXPECT_EQ(sys::sendBatch(s, slots).sent, slots.size()); }},
        {"bare handle",
         [](udp::socket& s, auto slots) { EXPECT_EQ(sys::sendBatch(s.native_handle(), slots).sent, slots.size()); }},
        {"watched socket",
         [](udp::socket& s, auto slots) {
             sys::WatchedSocket w(std::move(s));
             EXPECT_EQ(w.sendBatch(slots).sent, slots.size());
         }},
    };
    if (ring) {
        // Through the ring, beside a second socket so that it is the ring's
        // own call that sends.
        paths.push_back({"ring", [&](udp::socket& s, auto slots) {
                             sys::WatchedSocket a(std::move(s)), b(onAny(io));
                             std::vector<sys::BatchSender*> senders{&a, &b, &a};
                             std::vector<sys::SendSlot> all{slots[0], slots[1], slots[2]};
                             std::vector<asio::error_code> errors(all.size());
                             EXPECT_EQ(ring->send(senders, all, errors), all.size());
                             for (const auto& e : errors) EXPECT_FALSE(e) << e.message();
                         }});
    }
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        udp::socket sender = onAny(io);
        sender.non_blocking(true);
        const auto port = sender.local_endpoint().port();
        const sys::SendSlot slots[]{{data, 1, to, kOther}, {data, 1, to, kThird}, {data, 1, to, {}}};
        path.send(sender, slots);
        // The ring's second socket sent the middle one from a port of its own.
        const bool ringCase = std::string(path.name) == "ring";
        for (const auto& [source, samePort] :
             {std::pair{kOther, true}, std::pair{kThird, !ringCase}, std::pair{asio::ip::make_address_v4("127.0.0.1"), true}}) {
            const auto got = next(client);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->second.address(), arrivesFrom(source));
            if (samePort) {
                EXPECT_EQ(got->second.port(), port);
            }
        }
    }
}

// The entrance over a socket of its own and over a fan-in's: a Binding
// request to either of two addresses is answered from that address.
TEST(Destinations, AnswersLeaveFromTheAddressAsked) {
    const PortChooserFn noPorts = [](asio::io_context&, PortParity) -> Result<BoundSocket> {
        return fail("no relayed ports here");
    };
    for (const bool fanned : {false, true}) {
        SCOPED_TRACE(fanned ? "fan-in" : "own socket");
        Loop loop;
        std::optional<UdpFanIn> fanIn;
        std::optional<UdpEntrance> entrance;
        std::uint16_t port = 0;
        if (fanned) {
            fanIn.emplace(1);
            udp::socket s = onAny(fanIn->io());
            ASSERT_FALSE(sys::reportDestinations(s));
            fanIn->adopt(std::move(s));
            port = fanIn->socket().local_endpoint().port();
            entrance.emplace(loop, *fanIn, EngineSettings{}, noPorts);
            fanIn->start({&*entrance});
        } else {
            udp::socket s = onAny(loop.io());
            ASSERT_FALSE(sys::reportDestinations(s));
            port = s.local_endpoint().port();
            entrance.emplace(loop, std::move(s), EngineSettings{}, noPorts);
        }
        entrance->start();
        auto work = asio::make_work_guard(loop.io());
        std::thread thread([&] { loop.io().run(); });

        asio::io_context io;
        udp::socket client = testing::bound(io);
        for (const auto& address : {kOther, kThird}) {
            const auto request = test::Request(Method::Binding, address.to_uint()).bytes();
            client.send_to(asio::buffer(request), udp::endpoint(address, port));
            const auto got = next(client);
            ASSERT_TRUE(got) << "no answer through " << address.to_string();
            EXPECT_EQ(got->second, udp::endpoint(arrivesFrom(address), port));
        }

        if (fanIn) fanIn->stop();
        asio::post(loop.io(), [&] {
            (void)entrance->close();
            work.reset();
            loop.stop();  // the watch over the loop's sockets waits on
        });
        thread.join();
        entrance.reset();
        if (fanIn) (void)fanIn->close();
    }
}

#if defined(_WIN32)
// What WSASendMsg is handed: one IP_PKTINFO whose address is the source,
// read back as a received datagram's destination is read.
TEST(Destinations, ControlMessageCarriesTheSource) {
    sys::DestinationControl room;
    WSAMSG msg{};
    sys::leaveFrom(msg, room, kOther);
    ASSERT_EQ(msg.Control.buf, room.bytes);
    WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cmsg_level, IPPROTO_IP);
    EXPECT_EQ(c->cmsg_type, IP_PKTINFO);
    EXPECT_EQ(c->cmsg_len, WSA_CMSG_LEN(sizeof(IN_PKTINFO)));
    EXPECT_EQ(sys::destinationOf(msg), kOther);
    // Without a source nothing is attached, and the system chooses.
    sys::leaveFrom(msg, room, {});
    EXPECT_EQ(msg.Control.buf, nullptr);
    EXPECT_EQ(msg.Control.len, 0u);
}
#endif

}  // namespace
}  // namespace zjo::turn::net
