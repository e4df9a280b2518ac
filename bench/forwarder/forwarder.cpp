// A trivial batched UDP forwarder without TURN: the limit of this machine for
// the relay benchmarks. A client first names its peer ("ZJOF", IPv4 address,
// port; answered "ZJOK"); the forwarder then gives it a socket of its own
// towards that peer, as a relay gives an allocation its relayed socket, and
// passes datagrams through unchanged both ways. No authentication, no
// permissions, no framing: what is left is the cost of moving the packets.
//
// Linux only (epoll, recvmmsg, sendmmsg). With several threads each has its
// own listening socket on the same port (SO_REUSEPORT), so the kernel spreads
// clients over them, and each thread serves its own clients' sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kSlot = 2048;
constexpr std::uint64_t kListenTag = ~std::uint64_t{0};

std::atomic<bool> stopping{false};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "forwarder: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

std::uint64_t keyOf(const sockaddr_in& a) {
    return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
}

struct Session {
    int fd = -1;          // connected to the peer
    sockaddr_in client{};
};

class Thread {
public:
    explicit Thread(int port) {
        listen_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (listen_ < 0) die("socket");
        const int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        const int buf = 8 << 20;
        setsockopt(listen_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        setsockopt(listen_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        if (bind(listen_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) die("bind 0.0.0.0:" + std::to_string(port));
        ep_ = epoll_create1(0);
        if (ep_ < 0) die("epoll");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenTag;
        epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
        bufs_.resize(kBatch * kSlot);
        msgs_.resize(kBatch);
        iov_.resize(kBatch);
        from_.resize(kBatch);
        out_.resize(kBatch);
        outIov_.resize(kBatch);
        outTo_.resize(kBatch);
        outBufs_.resize(kBatch * kSlot);
    }
    ~Thread() {
        for (auto& s : sessions_) close(s->fd);
        close(ep_);
        close(listen_);
    }

    void run() {
        epoll_event evs[256];
        while (!stopping.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(ep_, evs, 256, 100);
            for (int i = 0; i < n; ++i) {
                if (evs[i].data.u64 == kListenTag) fromClients();
                else fromPeer(*sessions_[evs[i].data.u64]);
            }
            flushToClients();
        }
    }

private:
    int receive(int fd) {
        for (std::size_t k = 0; k < kBatch; ++k) {
            iov_[k] = {bufs_.data() + k * kSlot, kSlot};
            msgs_[k].msg_hdr = {};
            msgs_[k].msg_hdr.msg_name = &from_[k];
            msgs_[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs_[k].msg_hdr.msg_iov = &iov_[k];
            msgs_[k].msg_hdr.msg_iovlen = 1;
        }
        return recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    }

    void fromClients() {
        for (;;) {
            const int n = receive(listen_);
            if (n <= 0) return;
            for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
                const std::uint8_t* d = bufs_.data() + k * kSlot;
                const std::size_t len = msgs_[k].msg_len;
                auto it = byClient_.find(keyOf(from_[k]));
                if (len == 10 && std::memcmp(d, "ZJOF", 4) == 0) {
                    if (it == byClient_.end()) it = open(from_[k], d);
                    if (it != byClient_.end()) queueToClient(from_[k], reinterpret_cast<const std::uint8_t*>("ZJOK"), 4);
                    continue;
                }
                if (it == byClient_.end()) continue;
                // Runs of datagrams for one session leave in one sendmmsg.
                if (runFd_ != sessions_[it->second]->fd) flushRun();
                runFd_ = sessions_[it->second]->fd;
                iov_[k].iov_len = len;
                run_[runCount_].msg_hdr = {};
                run_[runCount_].msg_hdr.msg_iov = &iov_[k];
                run_[runCount_].msg_hdr.msg_iovlen = 1;
                ++runCount_;
            }
            flushRun();
            if (static_cast<std::size_t>(n) < kBatch) return;
        }
    }

    void flushRun() {
        std::size_t done = 0;
        while (done < runCount_) {
            const int m = sendmmsg(runFd_, run_.data() + done, static_cast<unsigned>(runCount_ - done), MSG_DONTWAIT);
            if (m <= 0) break;
            done += static_cast<std::size_t>(m);
        }
        runCount_ = 0;
        runFd_ = -1;
    }

    std::unordered_map<std::uint64_t, std::size_t>::iterator open(const sockaddr_in& client, const std::uint8_t* setup) {
        auto s = std::make_unique<Session>();
        s->client = client;
        s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (s->fd < 0) return byClient_.end();
        // Room for a full flood window on one session: the forwarder stands
        // for the machine's limit, not for a choice of buffer sizes.
        const int buf = 4 << 20;
        setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        setsockopt(s->fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        std::memcpy(&peer.sin_addr, setup + 4, 4);
        std::memcpy(&peer.sin_port, setup + 8, 2);
        if (connect(s->fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
            close(s->fd);
            return byClient_.end();
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = sessions_.size();
        epoll_ctl(ep_, EPOLL_CTL_ADD, s->fd, &ev);
        sessions_.push_back(std::move(s));
        return byClient_.emplace(keyOf(client), sessions_.size() - 1).first;
    }

    void fromPeer(const Session& s) {
        for (;;) {
            const int n = receive(s.fd);
            if (n <= 0) return;
            for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
                queueToClient(s.client, bufs_.data() + k * kSlot, msgs_[k].msg_len);
            if (static_cast<std::size_t>(n) < kBatch) return;
        }
    }

    // Datagrams to clients all leave the listening socket: one sendmmsg for many clients.
    void queueToClient(const sockaddr_in& to, const std::uint8_t* d, std::size_t len) {
        if (outCount_ == kBatch) flushToClients();
        const std::size_t k = outCount_++;
        std::memcpy(outBufs_.data() + k * kSlot, d, len);
        outTo_[k] = to;
        outIov_[k] = {outBufs_.data() + k * kSlot, len};
        out_[k].msg_hdr = {};
        out_[k].msg_hdr.msg_name = &outTo_[k];
        out_[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        out_[k].msg_hdr.msg_iov = &outIov_[k];
        out_[k].msg_hdr.msg_iovlen = 1;
    }

    void flushToClients() {
        std::size_t done = 0;
        while (done < outCount_) {
            const int m = sendmmsg(listen_, out_.data() + done, static_cast<unsigned>(outCount_ - done), MSG_DONTWAIT);
            if (m <= 0) break;  // full: the rest are dropped, as a relay would drop them
            done += static_cast<std::size_t>(m);
        }
        outCount_ = 0;
    }

    int listen_ = -1, ep_ = -1;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::unordered_map<std::uint64_t, std::size_t> byClient_;
    std::vector<std::uint8_t> bufs_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iov_;
    std::vector<sockaddr_in> from_;
    std::vector<mmsghdr> out_;
    std::vector<iovec> outIov_;
    std::vector<sockaddr_in> outTo_;
    std::vector<std::uint8_t> outBufs_;
    std::size_t outCount_ = 0;
    std::vector<mmsghdr> run_ = std::vector<mmsghdr>(kBatch);
    std::size_t runCount_ = 0;
    int runFd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 3478, threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "-port") port = std::atoi(argv[i + 1]);
        else if (a == "-threads") threads = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: zjo-forwarder [-port N] [-threads N]\n");
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: zjo-forwarder [-port N] [-threads N]\n");
        return 2;
    }
    struct sigaction sa{};
    sa.sa_handler = [](int) { stopping = true; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Every socket is bound before any thread serves, so the kernel's spread of clients stays fixed.
    std::vector<std::unique_ptr<Thread>> ts;
    for (int i = 0; i < threads; ++i) ts.push_back(std::make_unique<Thread>(port));
    std::vector<std::thread> running;
    for (auto& t : ts) running.emplace_back([&t] { t->run(); });
    std::fprintf(stderr, "forwarder listening on 0.0.0.0:%d (UDP), %d threads\n", port, threads);
    for (auto& t : running) t.join();
    return 0;
}
