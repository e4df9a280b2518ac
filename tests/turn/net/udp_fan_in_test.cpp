// A loop served from the one socket that is read for several loops: what
// arrives while the loop is behind waits up to a bound, and what comes past
// the bound is dropped and counted, not lost unseen.
#include "turn/net/udp_fan_in.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "turn/net/loopback.hpp"
#include "turn/net/udp_entrance.hpp"

namespace zjo::turn::net {
namespace {

TEST(UdpFanIn, ALoopBehindDropsPastItsQueueAndCountsThem) {
    Loop loop;
    UdpFanIn fanIn(1);
    fanIn.adopt(testing::bound(fanIn.io()));
    const PortChooserFn noPorts = [](asio::io_context&, PortParity) -> Result<BoundSocket> {
        return fail("no relayed ports here");
    };
    UdpEntrance entrance(loop, fanIn, EngineSettings{}, noPorts);
    const asio::ip::udp::endpoint from(asio::ip::make_address("127.0.0.1"), 40000);
    // Not a message of any kind: each one handled is dropped as malformed.
    const auto junk = [&] { entrance.deliver(ClientDatagram{from, {}, {0xff, 0xff, 0xff}}); };

    for (std::size_t i = 0; i < UdpEntrance::kMaxDelivered + 3; ++i) junk();
    EXPECT_EQ(entrance.droppedBehind().value(), 3u);
    loop.io().poll();
    EXPECT_EQ(counterAt(entrance.engine().stats().dropped, Drop::Malformed).value(), UdpEntrance::kMaxDelivered);

    // Caught up: the queue takes datagrams again.
    junk();
    EXPECT_EQ(entrance.droppedBehind().value(), 3u);
    loop.io().restart();
    loop.io().poll();
    EXPECT_EQ(counterAt(entrance.engine().stats().dropped, Drop::Malformed).value(), UdpEntrance::kMaxDelivered + 1);
}

}  // namespace
}  // namespace zjo::turn::net
