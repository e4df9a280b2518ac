/*
 * Opens one UDP socket per thread on consecutive IPv4 addresses and sends received datagrams back
 * to their senders in batches. The constructor binds the sockets and sizes the result vectors
 * before it starts the threads, which loop until the shared stop flag is set. Each then stores its
 * CPU time and echo count in its own slot, so the totals are complete only after join().
 */
#include "bench/loadgen/echo_peers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zjo::bench {

EchoPeers::EchoPeers(const Options& o, Shared& shared) : o_(o), shared_(shared) {
    const IpAddress first = parseV4(o.peerIp);
    for (int i = 0; i < o.peerThreads; ++i) {
        TransportAddress at{IpAddress::v4(first.v4HostOrder() + static_cast<std::uint32_t>(i)),
                            static_cast<std::uint16_t>(o.peerPort)};
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) die("peer socket: " + std::string(std::strerror(errno)));
        const int buf = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
        // The 50 ms timeout wakes an idle thread so that it sees the stop flag.
        timeval tv{0, 50'000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const sockaddr_in s = toSockaddr(at);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0)
            die("bind peer " + at.toString() + ": " + std::strerror(errno));
        addresses_.push_back(at);
        fds_.push_back(fd);
    }
    cpu_.resize(fds_.size());
    echoed_.resize(fds_.size());
    for (std::size_t i = 0; i < fds_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

// Set the stop flag first, or join() waits forever.
EchoPeers::~EchoPeers() {
    join();
    for (int fd : fds_) close(fd);
}

void EchoPeers::run(std::size_t i) {
    std::vector<std::uint8_t> bufs(kBatch * kSlot);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<sockaddr_in> from(kBatch);
    WindowCpu cpu;
    std::uint64_t echoed = 0;
    while (!shared_.stop.load(std::memory_order_relaxed)) {
        // Rebuilt each round, because receiving changes the name lengths and echoing shortens the
        // buffers.
        for (std::size_t k = 0; k < kBatch; ++k) {
            iov[k] = {bufs.data() + k * kSlot, kSlot};
            msgs[k].msg_hdr = {};
            msgs[k].msg_hdr.msg_name = &from[k];
            msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fds_[i], msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
        // Ticks even after an empty receive, once the traffic start is known.
        if (const std::int64_t t0 = shared_.trafficStart.load(std::memory_order_relaxed); t0 != 0)
            cpu.tick(Window::from(o_, t0), nowNs());
        if (n <= 0) continue;
        for (int k = 0; k < n; ++k) iov[static_cast<std::size_t>(k)].iov_len = msgs[static_cast<std::size_t>(k)].msg_len;
        int done = 0;
        // A partial send resumes at the first unsent datagram; an error drops the rest uncounted.
        while (done < n) {
            const int m = sendmmsg(fds_[i], msgs.data() + done, static_cast<unsigned>(n - done), 0);
            if (m <= 0) break;
            done += m;
        }
        echoed += static_cast<std::uint64_t>(done);
    }
    cpu_[i] = cpu.seconds();
    echoed_[i] = echoed;
}

}  // namespace zjo::bench
