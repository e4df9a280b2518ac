// Load generator for the relay benchmarks. Its clients behave like the
// product's computers: time-limited credentials from the shared secret,
// Allocate after the 401 challenge, CreatePermission and ChannelBind, then
// ChannelData (or Send indications) to UDP echo peers that this program runs
// itself. It drives a TURN relay over UDP or TCP, or the raw forwarder, and
// prints one JSON line per run on standard output.
//
// Linux only: epoll, recvmmsg and sendmmsg keep the generator's own cost per
// packet low, so that the relay under test, not this program, is the limit.
// Every run is bounded in time, and it only sends to the addresses it is given,
// which the benchmark runner keeps inside a network namespace of its own.

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/echo_peers.hpp"
#include "bench/loadgen/json.hpp"
#include "bench/loadgen/options.hpp"
#include "bench/loadgen/run.hpp"
#include "bench/loadgen/worker.hpp"

namespace zjo::bench {
namespace {

void raiseFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The run's client threads: worker t has clients t, t + threads, ...
std::vector<std::unique_ptr<Worker>> makeWorkers(const Options& o, Shared& shared,
                                                 const std::vector<TransportAddress>& peers) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < o.threads; ++t) {
        std::vector<std::uint32_t> ids;
        for (int i = t; i < o.allocations; i += o.threads) ids.push_back(static_cast<std::uint32_t>(i));
        workers.push_back(std::make_unique<Worker>(o, shared, peers, std::move(ids)));
    }
    return workers;
}

// The handshakes' counts of every worker; `setupEnd` is the last one's end.
Stats addSetup(const std::vector<std::unique_ptr<Worker>>& workers, std::int64_t setupStart) {
    Stats all;
    all.setupEnd = setupStart;
    for (auto& w : workers) {
        const Stats& s = w->stats();
        all.ready += s.ready, all.failed += s.failed, all.integrityFailures += s.integrityFailures;
        all.socketErrors += s.socketErrors;
        for (auto [code, n] : s.errorCodes) all.errorCodes[code] += n;
        all.setupEnd = std::max(all.setupEnd, s.setupEnd);
    }
    return all;
}

// {"401":3,...}
std::string codesJson(const std::map<int, std::uint64_t>& codes) {
    std::string out = "{";
    for (auto [code, n] : codes)
        out += (out.size() > 1 ? ",\"" : "\"") + std::to_string(code) + "\":" + std::to_string(n);
    return out + "}";
}

// Holds the allocations until the runner closes our input (it reads the
// relay's memory meanwhile), or the time is up.
void holdUntilInputEnds(double seconds) {
    const std::int64_t until = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    for (;;) {
        const std::int64_t left = until - nowNs();
        if (left <= 0) break;
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left / kMs + 1, 1000))) > 0) {
            char b[256];
            if (read(0, b, sizeof b) <= 0) break;
        }
    }
}

// What the traffic phase adds to the setup's counts: the workers' counters
// into `all`, and their latencies and CPU times (each worker's latencies freed
// as they are taken).
struct TrafficSum {
    std::vector<std::uint32_t> latencyNs;
    double clientCpu = 0, maxClientThreadCpu = 0;
};
TrafficSum addTraffic(std::vector<std::unique_ptr<Worker>>& workers, Stats& all) {
    TrafficSum sum;
    for (auto& wk : workers) {
        Stats& s = wk->stats();
        all.sentWindow += s.sentWindow, all.receivedWindow += s.receivedWindow;
        all.sentTotal += s.sentTotal, all.receivedTotal += s.receivedTotal;
        all.gaps += s.gaps, all.stalls += s.stalls, all.stray += s.stray, all.late += s.late;
        all.disconnects += s.disconnects;
        sum.clientCpu += s.cpuSeconds;
        sum.maxClientThreadCpu = std::max(sum.maxClientThreadCpu, s.cpuSeconds);
        sum.latencyNs.insert(sum.latencyNs.end(), s.latencyNs.begin(), s.latencyNs.end());
        std::vector<std::uint32_t>().swap(s.latencyNs);
    }
    return sum;
}

// The traffic phase, timed by the main thread: it sets the start, marks the
// measurement window with events, then adds up what the workers counted.
void traffic(const Options& o, Shared& shared, std::vector<std::unique_ptr<Worker>>& workers,
             std::vector<std::thread>& threads, EchoPeers& peers, Stats& all, Json& j) {
    shared.totalReady = all.ready;
    const std::int64_t t0 = nowNs() + 10 * kMs;
    const Window w = Window::from(o, t0);
    shared.trafficStart = t0;
    sleepUntil(w.measureStart);
    const double cpu0 = threadCpuSeconds(RUSAGE_SELF);
    event("measure-start");
    sleepUntil(w.measureEnd);
    const double cpu1 = threadCpuSeconds(RUSAGE_SELF);
    event("measure-end");
    for (auto& t : threads) t.join();
    shared.stop = true;
    peers.join();

    const double window = o.duration;
    TrafficSum sum = addTraffic(workers, all);
    std::vector<std::uint32_t>& lat = sum.latencyNs;
    const double clientCpu = sum.clientCpu, maxClientThreadCpu = sum.maxClientThreadCpu;
    const double maxThreadCpu = std::max(maxClientThreadCpu, peers.maxCpuSeconds());
    auto pct = [&](double q) {
        if (lat.empty()) return 0.0;
        const auto at = std::min(lat.size() - 1, static_cast<std::size_t>(q * static_cast<double>(lat.size())));
        std::nth_element(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(at), lat.end());
        return static_cast<double>(lat[at]) / 1e3;
    };
    const double lost = all.sentTotal > all.receivedTotal ? static_cast<double>(all.sentTotal - all.receivedTotal) : 0.0;
    j.add("size", o.size).add("rate_target", o.rate).add("window", o.window).add("duration_s", window)
        .add("sent", all.sentWindow).add("received", all.receivedWindow)
        .add("rtps", static_cast<double>(all.receivedWindow) / window)
        .add("sent_total", all.sentTotal).add("received_total", all.receivedTotal)
        .add("loss_ratio", all.sentTotal ? lost / static_cast<double>(all.sentTotal) : 0.0)
        .add("gaps", all.gaps).add("stalls", all.stalls).add("late", all.late).add("stray", all.stray)
        .add("disconnects", all.disconnects).add("peer_echoed", peers.echoed())
        .add("p50_us", pct(0.50)).add("p90_us", pct(0.90)).add("p99_us", pct(0.99)).add("max_us", pct(1.0))
        .add("gen_cpu_s", cpu1 - cpu0).add("gen_cpu_cores", (cpu1 - cpu0) / window)
        .add("gen_client_cpu_cores", clientCpu / window).add("gen_peer_cpu_cores", peers.cpuSeconds() / window)
        .add("gen_max_thread_busy", maxThreadCpu / window)
        .add("gen_max_client_thread_busy", maxClientThreadCpu / window)
        .add("gen_max_peer_thread_busy", peers.maxCpuSeconds() / window);
}

}  // namespace
}  // namespace zjo::bench

int main(int argc, char** argv) {
    using namespace zjo::bench;
    const Options o = parseOptions(argc, argv);
    raiseFileLimit();
    Shared shared;

    std::unique_ptr<EchoPeers> peers;
    if (o.test != "allocrate") peers = std::make_unique<EchoPeers>(o, shared);
    auto workers = makeWorkers(o, shared, peers ? peers->addresses() : std::vector<zjo::TransportAddress>{});
    const std::int64_t setupStart = nowNs();
    const double cpuSetup0 = threadCpuSeconds(RUSAGE_SELF);
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
    while (shared.setupDone.load() < o.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Stats all = addSetup(workers, setupStart);
    const double setupSeconds = static_cast<double>(all.setupEnd - setupStart) / 1e9;
    const double setupCpu = threadCpuSeconds(RUSAGE_SELF) - cpuSetup0;
    Json j;
    j.add("test", o.test).add("transport", o.transport).add("target", o.target).add("mode", o.mode)
        .add("allocations", o.allocations).add("ready", all.ready).add("failed", all.failed)
        .raw("failures_by_code", codesJson(all.errorCodes)).add("integrity_failures", all.integrityFailures)
        .add("socket_errors", all.socketErrors).add("setup_s", setupSeconds)
        .add("gen_threads", o.threads).add("gen_peer_threads", peers ? o.peerThreads : 0);

    const int status = all.ready > 0 ? 0 : 1;
    if (o.test == "allocrate") {
        j.add("allocs_per_s", setupSeconds > 0 ? static_cast<double>(all.ready) / setupSeconds : 0.0)
            .add("gen_cpu_s", setupCpu).add("gen_cpu_cores", setupSeconds > 0 ? setupCpu / setupSeconds : 0.0);
        shared.stop = true;
        for (auto& t : threads) t.join();
        j.print();
        return status;
    }
    if (o.test == "hold") {
        j.add("event", "ready");
        j.print();
        holdUntilInputEnds(o.holdSeconds);
        shared.stop = true;
        for (auto& t : threads) t.join();
        return status;
    }
    traffic(o, shared, workers, threads, *peers, all, j);
    j.print();
    return status;
}
