// The running relay: its event loops, their entrances and listening
// sockets, and the metrics listener, built from a checked plan, started,
// read by the metrics listener, and closed. relay.cpp checks the settings
// and hands a Server around it to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "common/log_channel.hpp"
#include "metrics/allocations.hpp"
#include "metrics/exposition.hpp"
#include "metrics/listener.hpp"
#include "relay/peer_policy.hpp"
#include "relay/port_chooser.hpp"
#include "relay/relay.hpp"
#include "turn/net/entrances.hpp"
#include "turn/net/tcp_entrance.hpp"
#include "turn/net/tcp_listener.hpp"

namespace zjo::relay {

// What the relay runs with beyond its options: the environment's settings
// completed for this machine.
struct Running {
    unsigned loops = 1;
    bool oneUdpSocket = false;
    turn::net::TcpSettings tcp;
    std::uint32_t allocationQuota = turn::kDefaultAllocationQuota;  // 0: none
    std::uint32_t answersPerSecond = turn::kAnswersPerSecond;        // 0: no budget
};

// Everything Start builds from: the settings checked and completed, the
// public address parsed, the environment's settings completed.
struct Plan {
    Config config;
    IpAddress publicIp;
    Running env;
    std::shared_ptr<log::Channel> diagnostics;
    PeerRanges peers;
};

// "0.0.0.0:PORT", as the start line and the listen errors name the port.
std::string listenText(const Config& config);

// The running relay: event loops with a thread each; every loop carries a UDP
// entrance (its own socket on the shared port, or its share of one socket
// that a fan-in reads for all loops) and a TCP entrance; one listener hands
// accepted connections to the loops in turn.
class RunningRelay {
public:
    // Opens the listening sockets and builds the loops around them; nothing
    // runs yet. Anything that fails closes every socket as it unwinds.
    static Result<std::unique_ptr<RunningRelay>> build(const Plan& plan);

    ~RunningRelay() { (void)close(); }

    // Every figure of the relay, summed over the loops. Runs on the metrics
    // listener's thread; it reads counters the loops write, no lock taken.
    std::vector<metrics::Family> collect() const;

    // The allocations held now, the busiest of them listed. Runs on the
    // metrics listener's thread: each loop copies its engines' busiest on its
    // own thread when asked, and the listener waits for the loops a bounded
    // time and lists what it got.
    metrics::AllocationList gatherAllocations() const;

    // Starts the loops' threads and the metrics listener, if one was asked for.
    Status start(const Plan& plan);

    Status close();

    std::int64_t quietMs() const;
    std::string health(std::int64_t quietMs) const;
    std::function<void()> hang(std::size_t loop);

private:
    struct Shard {
        Shard() : work(asio::make_work_guard(loop.io())) {}
        turn::net::Loop loop;
        asio::executor_work_guard<asio::io_context::executor_type> work;
        std::unique_ptr<turn::net::UdpEntrance> udp;
        std::unique_ptr<turn::net::TcpEntrance> tcp;
        std::thread thread;
    };
    // The listening sockets, before any engine exists: the UDP port's socket
    // for each loop (or the fan-in's one), and the TCP acceptor.
    struct Listeners {
        std::vector<asio::ip::udp::socket> udp;
        asio::ip::tcp::acceptor tcp;
    };

    Result<Listeners> openListeners(const Plan& plan);
    Status buildShards(const Plan& plan, Listeners listeners);

    std::unique_ptr<portChooser> udpChooser_, tcpChooser_;
    // Before the shards: their UDP entrances send through its socket.
    std::unique_ptr<turn::net::UdpFanIn> fanIn_;
    std::vector<turn::net::UdpEntrance*> fanInEntrances_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::unique_ptr<turn::net::TcpListener> listener_;
    std::unique_ptr<metrics::Listener> metrics_;
    std::shared_ptr<log::Channel> diagnostics_;
    std::int64_t startedAt_ = 0;
    std::int64_t relayedPorts_ = 0;
    bool running_ = false;
    bool closed_ = false;
    // Read by the metrics listener's thread.
    std::atomic<bool> listening_{false};
    // The hung loops' releases, for close.
    struct Hang {
        std::promise<void> done;
        std::once_flag once;
        void release() {
            std::call_once(once, [this] { done.set_value(); });
        }
    };
    std::mutex hangsMutex_;
    std::vector<std::shared_ptr<Hang>> hangs_;

    void run() {
        for (auto& sh : shards_) {
            sh->udp->start();
            sh->loop.startCpuClock();
        }
        if (fanIn_) fanIn_->start(fanInEntrances_);
        listener_->start();
        for (auto& sh : shards_) sh->thread = std::thread([s = sh.get()] { s->loop.run(); });
        running_ = true;
        listening_ = true;
    }

    // Runs fn on the shard's loop and waits for it; directly before the loops run.
    template <class F>
    void on(Shard& sh, F fn) {
        if (!running_) return fn();
        std::promise<void> done;
        sh.loop.post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
};

}  // namespace zjo::relay
