// The relay's entrances on Asio. Each event loop (one io_context, one
// thread) carries a UDP entrance and a TCP entrance with an engine each, so
// an engine and everything below it are touched from its loop's thread only;
// one listener accepts TCP connections and hands them to the loops in turn.
// Bytes come in here, go through the engine, and leave here, in batches.
#pragma once

#include <array>
#include <deque>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/engine/engine.hpp"
#include "turn/net/pooled_random.hpp"
#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/readiness.hpp"
#include "turn/net/sys/relayed_socket.hpp"

namespace zjo::turn::net {

TransportAddress toTransport(const asio::ip::address& ip, std::uint16_t port);
inline TransportAddress toTransport(const asio::ip::udp::endpoint& e) { return toTransport(e.address(), e.port()); }
inline TransportAddress toTransport(const asio::ip::tcp::endpoint& e) { return toTransport(e.address(), e.port()); }
asio::ip::address toAsio(const IpAddress& ip);
asio::ip::udp::endpoint toUdp(const TransportAddress& a);

Now clockNow();

// A relayed socket as the relay's port chooser opens it.
struct BoundSocket {
    asio::ip::udp::socket socket;
    TransportAddress relayed;
};
using PortChooserFn = std::function<Result<BoundSocket>(asio::io_context& io, PortParity parity)>;

// Datagrams relayed while the loop handles what is ready, sent together
// afterwards, socket by socket, so that many clients' data leave the
// listening socket in one call. Relayed bytes stay in the loop's receive
// slots until then; answers are copied.
class Outbox {
public:
    void push(sys::BatchSender& sender, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to,
              Traffic traffic, const TransportAddress& subject);
    void pushCopy(sys::BatchSender& sender, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to);
    // Sends everything queued, in order; failures are reported.
    void flush();
    // Sends now what was queued for a socket that is about to close, and
    // forgets it: its descriptor number may be reused within this batch.
    void release(sys::BatchSender& sender);
    bool empty() const { return items_.empty(); }
    // Counts each relayed datagram the system refused.
    void countFailures(Counter* failed) { failed_ = failed; }

private:
    struct Item {
        sys::BatchSender* sender;
        Traffic traffic;
        bool answer;
        TransportAddress subject;
    };
    void failed(const Item& item, const asio::error_code& ec);

    std::vector<sys::SendSlot> slots_;
    std::vector<Item> items_;
    std::deque<std::vector<std::uint8_t>> copies_;
    Counter* failed_ = nullptr;
};

// What a loop counts beside its engines; written on its thread only.
struct alignas(64) LoopStats {
    Counter sendFailed;   // relayed datagrams the system refused to send
    Counter cpuMicros;    // processor time of the loop's thread, brought up to date each second
    Counter tcpOpened, tcpClosed;
};

// Sockets the relay holds open (relayed sockets and TCP connections, in
// every running relay of the process), for the reserve of descriptors.
void noteSocketOpened();
void noteSocketClosed();
std::size_t socketsOpen();

// Writes of a TCP connection that wait for the end of the loop's turn, so
// that everything for it goes out in one gathered write.
class DeferredWriter {
public:
    virtual void flushWrites() = 0;

protected:
    ~DeferredWriter() = default;
};

// A socket the loop's readiness watch reports to.
class Readable {
public:
    virtual void onReadable() = 0;

protected:
    ~Readable() = default;
};

// One event loop: its io_context, receive slots, outbox, and the watch over
// its relayed sockets.
class Loop {
public:
    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kPool = 256;
    static constexpr std::size_t kSlotSize = Engine::kPeerHeadroom + 1600 + Engine::kPeerTailroom;

    Loop();
    asio::io_context& io() { return io_; }

    // Up to kBatch receive slots whose buffers hold nothing queued; each
    // buffer leaves the engine's headroom free in front of it.
    std::span<sys::RecvSlot> takeSlots();
    // The first n slots of the last take were filled.
    void used(std::size_t n) { next_ += n; }
    // Queues relayed data. Inside a turn it leaves when the turn ends;
    // outside one, once the handlers ready now have run.
    Outbox& outbox();
    // Sends what is queued and frees every slot.
    void flush();
    void release(sys::BatchSender& sender) { outbox_.release(sender); }
    // Flushes the writer's writes with the rest of this turn.
    void defer(std::shared_ptr<DeferredWriter> writer);
    // A copy of bytes that lives until the flush, addressed by its offset.
    std::size_t keep(std::span<const std::uint8_t> bytes);
    std::span<const std::uint8_t> kept(std::size_t at, std::size_t size) const {
        return std::span<const std::uint8_t>(kept_).subspan(at, size);
    }

    // One handler's reads, handled and then sent at once: a lone datagram
    // leaves without waiting for another pass of the loop, and what a busy
    // turn read leaves together. Turns nest; the outermost one sends.
    class Turn {
    public:
        explicit Turn(Loop& loop) : loop_(loop) { ++loop_.turnDepth_; }
        ~Turn() {
            // Datagrams and deferred TCP writes alike.
            if (--loop_.turnDepth_ == 0) loop_.flush();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Loop& loop_;
    };

    sys::Readiness& readiness() { return readiness_; }
    // Keeps a closed socket's state until the handler running now is done,
    // since reports in hand may still name it.
    void retire(std::shared_ptr<void> state);

    LoopStats& stats() { return stats_; }
    // Keeps stats().cpuMicros up to date from the loop's thread.
    void startCpuClock();

private:
    void tickCpuClock();

    asio::io_context io_;
    Outbox outbox_;
    std::vector<std::uint8_t> storage_;
    std::array<sys::RecvSlot, kPool> slots_;
    std::size_t next_ = 0;
    std::vector<std::shared_ptr<DeferredWriter>> writers_, writing_;
    std::vector<std::uint8_t> kept_;
    bool flushPosted_ = false;
    int turnDepth_ = 0;
    bool cleanupPosted_ = false;
    std::vector<std::shared_ptr<void>> retired_;
    sys::Readiness readiness_;
    LoopStats stats_;
    asio::steady_timer cpuClock_;
};

// What the UDP and TCP entrances share: the engine with its timer and the
// port chooser.
class Entrance : private PortChooser {
public:
    Entrance(Loop& loop, const EngineSettings& settings, PortChooserFn chooser);
    virtual ~Entrance();
    Entrance(const Entrance&) = delete;
    Entrance& operator=(const Entrance&) = delete;

    Engine& engine() { return engine_; }
    Loop& loop() { return loop_; }
    // After any change to the engine's state: the timer follows its next deadline.
    void rearm();

protected:
    // Ends the timer and every allocation.
    void stopEngine();

private:
    Result<RelayedPort> choose(PortParity parity, Allocation* owner) override;

    Loop& loop_;
    PortChooserFn chooser_;
    PooledRandom random_;
    Engine engine_;
    asio::steady_timer timer_;
    std::optional<std::int64_t> armedFor_;
    std::shared_ptr<bool> alive_;
};

class UdpFanIn;

// A client's datagram read by a UdpFanIn for the loop that owns the client.
struct ClientDatagram {
    asio::ip::udp::endpoint from;
    std::vector<std::uint8_t> bytes;
};

class UdpEntrance final : public Entrance {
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

private:
    void wait();
    void drain();
    void handleDelivered();

    asio::ip::udp::socket socket_;
    sys::SocketSender ownSender_;
    std::optional<sys::SharedSocketSender> sharedSender_;
    sys::BatchSender* sender_;
    TransportAddress local_;
    std::shared_ptr<bool> open_;
    std::mutex deliveredMutex_;
    std::vector<ClientDatagram> delivered_;  // guarded by deliveredMutex_
    bool deliveryPosted_ = false;            // guarded by deliveredMutex_
    std::vector<ClientDatagram> handling_;
};

// One socket for the UDP port, read for every loop, where the system cannot
// steer one port's datagrams to several sockets (Windows): a completion port
// run by several threads keeps receives outstanding on it, and each datagram
// goes to the loop that owns its client (chosen by the client's address), so
// an allocation is still touched by one thread only.
class UdpFanIn {
public:
    static constexpr std::size_t kReceivesPerThread = 4;

    explicit UdpFanIn(unsigned threads);
    ~UdpFanIn();
    UdpFanIn(const UdpFanIn&) = delete;
    UdpFanIn& operator=(const UdpFanIn&) = delete;

    // Where the socket must be opened.
    asio::io_context& io() { return io_; }
    // Takes the bound socket; the entrances are made over socket() next.
    void adopt(asio::ip::udp::socket socket);
    asio::ip::udp::socket& socket() { return socket_; }
    // Starts reading for these entrances, which stay until close().
    void start(std::vector<UdpEntrance*> entrances);
    // Stops reading and joins the threads; the socket stays open for the
    // loops still sending through it.
    void stop();
    // Closes the socket, after the entrances that send through it.
    Status close();

private:
    struct Receive {
        std::vector<std::uint8_t> buffer;
        asio::ip::udp::endpoint from;
    };
    void receive(Receive& r);

    unsigned threadCount_;
    // Outstanding receives write into these until the context is gone.
    std::vector<std::unique_ptr<Receive>> receives_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::vector<UdpEntrance*> entrances_;
    std::vector<std::thread> threads_;
};

}  // namespace zjo::turn::net
