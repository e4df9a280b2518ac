// One client thread of a run: it sets up its share of the allocations (each
// client's handshake driven by a `Handshake`), then sends its share of the
// traffic over UDP or TCP, paced or flooding, and counts the echoes.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "bench/loadgen/handshake.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/run.hpp"
#include "bench/loadgen/turn_client.hpp"
#include "turn/codec/framer.hpp"

struct epoll_event;

namespace zjo::bench {

// What one worker counted; the main thread adds them up.
struct Stats {
    std::uint64_t ready = 0, failed = 0, integrityFailures = 0, socketErrors = 0, disconnects = 0;
    std::map<int, std::uint64_t> errorCodes;  // ERROR-CODE of failed handshakes; 0 for timeouts
    std::int64_t setupEnd = 0;
    std::uint64_t sentWindow = 0, receivedWindow = 0, sentTotal = 0, receivedTotal = 0;
    std::uint64_t gaps = 0, stalls = 0, stray = 0, late = 0;
    std::vector<std::uint32_t> latencyNs;
    double cpuSeconds = 0;
};

struct Client {
    int fd = -1;
    std::uint32_t index = 0;
    bool begun = false;  // counted among the handshakes in flight
    Handshake hs;
    FrameTemplate frame;
    // Traffic: sequence numbers sent and echoed, and sends waiting.
    std::uint32_t seq = 0, nextExpected = 0, pending = 0, share = 1;
    bool dirty = false;
    std::int64_t lastProgress = 0;
    // TCP: the stream cut into frames, and what is not written yet.
    std::vector<std::uint8_t> rx;
    std::size_t rxLen = 0;
    std::vector<std::uint8_t> tx;
    std::size_t txOff = 0;
    bool wantOut = false;
    turn::Framer framer{1 << 16};
};

class Worker {
public:
    // `ids` are the indexes of this worker's clients among all of the run's.
    Worker(const Options& o, Shared& shared, const std::vector<TransportAddress>& peers,
           std::vector<std::uint32_t> ids);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Setup, then the traffic once the main thread sets its start (or, for
    // the other tests, a wait for the stop flag).
    void run();
    Stats& stats() { return stats_; }

private:
    using St = Handshake::State;

    void setup();
    void begin(Client& c);
    void finish(Client& c, bool ok, int code);
    void account(Client& c, bool ok, int code);
    void retransmit(Client& c, std::int64_t now);
    void transmit(Client& c, std::span<const std::uint8_t> bytes);
    void flushTcp(Client& c);
    void onEvent(const epoll_event& ev);
    void readUdp(Client& c);
    void readTcp(Client& c);
    void onMessage(Client& c, std::span<const std::uint8_t> bytes);
    void ready(Client& c);
    turn::TransactionId drawId();

    void traffic(const Window& w);
    void markDirty(Client& c);
    void flushDirty();
    void sendData(Client& c);
    void onEcho(Client& c, std::span<const std::uint8_t> payload);

    const Options& o_;
    Shared& shared_;
    HandshakeConfig handshake_;
    std::mt19937_64 rng_;
    TransportAddress server_;
    sockaddr_in serverSa_{};
    IpAddress clientIp_;
    std::vector<Client> clients_;
    int ep_ = -1;
    int active_ = 0;
    std::vector<std::uint8_t> arena_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iov_;
    std::vector<Client*> dirty_;
    std::int64_t now_ = 0;
    bool measuring_ = false, sending_ = false;
    Stats stats_;
};

}  // namespace zjo::bench
