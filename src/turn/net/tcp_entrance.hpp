// The TCP side of the entrances: one listener that accepts connections and
// hands them to the loops in turn (tcp_listener.hpp), and per loop, here,
// the connections (tcp_connection.hpp) with the engine that serves them.
// What the relay holds for clients that do not read is bounded three ways:
// the kernel's buffers of each connection (small ones until its first
// allocation), the bytes the relay queues per connection and for all of
// them together (tcp_send_queue.hpp), and the time a connection may go
// without taking any of its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "common/error.hpp"
#include "turn/net/internal/entrance.hpp"
#include "turn/net/loop.hpp"
#include "turn/net/tcp_settings.hpp"

namespace zjo::turn::net {

// How often the connections are checked: a quarter of the shorter limit,
// 20 ms to 1 s, so a connection goes at most that much late.
std::int64_t sweepPeriodMs(const TcpSettings& s);

class TcpConnection;

// The TCP connections of one loop and the engine that serves them. A
// connection handles at most kFramesPerPass frames, or kBytesPerPass bytes
// of them, in one pass of its loop (where the loop's watch leads it, a
// pass is its run of handlers and then its look at the watched sockets;
// elsewhere, its share since it last waited); then it goes on in the next
// pass, after the loop's other sockets, so that one stranger's stream of
// small frames costs the loop's other clients a bounded delay.
class TcpEntrance final : public Entrance {
public:
    static constexpr std::size_t kFramesPerPass = 64;
    static constexpr std::size_t kBytesPerPass = 16 * 1024;

    TcpEntrance(Loop& loop, const EngineSettings& settings, PortChooserFn chooser, std::shared_ptr<TcpShared> shared);
    ~TcpEntrance() override;

    // Serves a connection accepted for this loop; called on this loop's thread.
    void adopt(asio::ip::tcp::socket socket);
    // Closes every connection and ends every allocation.
    void close();

    void forget(const std::shared_ptr<TcpConnection>& c);
    // The kernel's receive and send buffer sizes of each connection, as the
    // system reports them; on the loop's thread.
    struct Buffers {
        std::size_t receive = 0, send = 0;
    };
    std::vector<Buffers> socketBuffers() const;
    TcpShared& shared() { return *shared_; }
    const std::shared_ptr<TcpShared>& sharedState() const { return shared_; }

private:
    // Closes connections idle without an allocation and connections that stall.
    void sweep();

    std::shared_ptr<TcpShared> shared_;
    std::unordered_set<std::shared_ptr<TcpConnection>> connections_;
    asio::steady_timer sweeper_;
    bool sweeping_ = false;
};

}  // namespace zjo::turn::net
