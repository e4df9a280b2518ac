// The UDP side of a loop: the listening socket (its own, or a fan-in's) read
// in batches into the loop's engine, and its answers sent back in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/engine/engine.hpp"
#include "turn/net/internal/entrance.hpp"
#include "turn/net/loop.hpp"
#include "turn/net/sys/readiness.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net {

class UdpFanIn;

// A client's datagram read by a UdpFanIn for the loop that owns the client.
struct ClientDatagram {
    asio::ip::udp::endpoint from;
    asio::ip::address_v4 to;  // the machine's address it was sent to, where known
    std::vector<std::uint8_t> bytes;
};

class UdpEntrance final : public Entrance, private sys::Readable {
public:
    // Datagrams queued for a loop that is behind, beyond which further ones
    // are dropped, as a full socket buffer would drop them.
    static constexpr std::size_t kMaxDelivered = 4096;

    // Reads its own socket (one of several sharing the port, or the only one).
    UdpEntrance(Loop& loop, asio::ip::udp::socket socket, const EngineSettings& settings, PortChooserFn chooser);
    // Served from the socket a fan-in reads for several loops: datagrams come
    // through deliver(), answers leave through that socket, which outlives
    // this entrance.
    UdpEntrance(Loop& loop, UdpFanIn& fanIn, const EngineSettings& settings, PortChooserFn chooser);
    ~UdpEntrance() override;

    void start();
    // Closes the socket; the allocations of this entrance end with it.
    Status close();
    // From any thread: queues a client's datagram for this loop.
    void deliver(ClientDatagram datagram);
    // Datagrams deliver() dropped because this loop was behind.
    const Counter& droppedBehind() const { return droppedBehind_; }

private:
    void onReadable() override;
    void wait();
    void drain();
    void handleDelivered();

    asio::ip::udp::socket socket_;
    // The socket itself where the loop's watch reads it, out of Asio's hands.
    std::optional<sys::WatchedSocket> watched_;
    // Answers leave through the watched socket, the socket Asio reads, or
    // the fan-in's socket.
    std::optional<sys::SocketSender> ownSender_;
    std::optional<sys::SharedSocketSender> sharedSender_;
    sys::BatchSender* sender_ = nullptr;
    TransportAddress local_;
    std::mutex deliveredMutex_;
    std::vector<ClientDatagram> delivered_;  // guarded by deliveredMutex_
    bool deliveryPosted_ = false;            // guarded by deliveredMutex_
    Counter droppedBehind_;                  // written under deliveredMutex_
    std::vector<ClientDatagram> handling_;
};

// Every client's datagrams meet in a listening socket: room for bursts from
// many at once (the system caps the request at its own maximum).
void prepareListening(asio::ip::udp::socket& s, bool nonBlocking);

}  // namespace zjo::turn::net
