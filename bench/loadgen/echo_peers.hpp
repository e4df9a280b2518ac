// The UDP echo peers of a run, one thread and one address each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/run.hpp"
#include "common/address.hpp"

namespace zjo::bench {

// UDP echo peers: each thread has a socket of its own address and sends every
// datagram back to where it came from, in batches.
class EchoPeers {
public:
    EchoPeers(const Options& o, Shared& shared);
    ~EchoPeers();
    // After the shared stop flag is set.
    void join() {
        for (auto& t : threads_) if (t.joinable()) t.join();
    }
    const std::vector<TransportAddress>& addresses() const { return addresses_; }
    double cpuSeconds() const {
        double s = 0;
        for (double c : cpu_) s += c;
        return s;
    }
    double maxCpuSeconds() const { return cpu_.empty() ? 0 : *std::max_element(cpu_.begin(), cpu_.end()); }
    std::uint64_t echoed() const {
        std::uint64_t n = 0;
        for (auto e : echoed_) n += e;
        return n;
    }

private:
    void run(std::size_t i);

    const Options& o_;
    Shared& shared_;
    std::vector<TransportAddress> addresses_;
    std::vector<int> fds_;
    std::vector<double> cpu_;
    std::vector<std::uint64_t> echoed_;
    std::vector<std::thread> threads_;
};

}  // namespace zjo::bench
