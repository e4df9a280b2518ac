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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loadgen/turn_client.hpp"
#include "turn/codec/framer.hpp"

namespace {

using namespace zjo;
using namespace zjo::bench;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::size_t kBatch = 64;     // datagrams per recvmmsg / sendmmsg
constexpr std::size_t kSlot = 2048;    // room for one datagram
constexpr std::uint16_t kChannel = 0x4000;

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * kSec + ts.tv_nsec;
}

double threadCpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void sleepUntil(std::int64_t t) {
    for (std::int64_t n = nowNs(); n < t; n = nowNs()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(t - n, 10 * kMs)));
    }
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "loadgen: %s\n", what.c_str());
    std::exit(1);
}

const char kUsage[] =
    "usage: zjo-loadgen [options]\n"
    "  --test traffic|allocrate|hold  traffic: set up the allocations, then send for --duration after --warmup;\n"
    "                                 allocrate: only 401 -> Allocate -> success for each allocation;\n"
    "                                 hold: set up, print a ready line, hold until input ends (--hold-seconds)\n"
    "  --transport udp|tcp   --target turn|raw (raw: the forwarder)   --mode channel|send\n"
    "  --server IP:PORT (198.18.0.1:3478)   --client-ip IP (198.18.0.2)\n"
    "  --peer-ip IP (198.18.0.10; one address per peer thread from there)   --peer-port N (9000)\n"
    "  --threads N (client threads)   --peer-threads N   --allocations N   --size BYTES (16-1400)\n"
    "  --rate PER_S (fixed rate over all clients; 0 floods)   --window N (flood: in flight over all clients)\n"
    "  --closed (one packet in flight per client)   --warmup S   --duration S   --concurrency N\n"
    "  --secret S   --user NAME\n"
    "One JSON line per run on standard output; traffic runs also print measure-start and measure-end events.\n";

struct Options {
    std::string test = "traffic";  // traffic | allocrate | hold
    std::string transport = "udp";
    std::string target = "turn";   // turn | raw (the raw forwarder)
    std::string mode = "channel";  // channel | send
    std::string server = "198.18.0.1:3478";
    std::string clientIp = "198.18.0.2";
    std::string peerIp = "198.18.0.10";  // first peer; further peers take the next addresses
    int peerPort = 9000;
    int peerThreads = 2;
    int threads = 4;
    int allocations = 1;
    int size = 100;           // application payload bytes
    double rate = 0;          // round trips per second over all clients; 0 floods
    int window = 64;          // flood: packets in flight over all clients, at least one per client
    double warmup = 0.5;
    double duration = 3;
    int concurrency = 32;     // handshakes in flight per thread
    double holdSeconds = 60;  // hold ends at end of input or after this long
    std::string secret = "bench secret";
    std::string user = "bench";
    bool closed = false;

    bool tcp() const { return transport == "tcp"; }
    bool raw() const { return target == "raw"; }
    bool flood() const { return rate <= 0; }
};

Options parseOptions(int argc, char** argv) {
    Options o;
    auto num = [](std::string_view name, const char* v) {
        char* end = nullptr;
        const double d = std::strtod(v, &end);
        if (end == v || *end != 0) die("bad value for " + std::string(name) + ": " + v);
        return d;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (a == "--closed") {
            // Closed loop: one packet in flight per client.
            o.closed = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fputs(kUsage, stderr);
            std::exit(2);
        }
        const char* v = argv[++i];
        if (a == "--test") o.test = v;
        else if (a == "--transport") o.transport = v;
        else if (a == "--target") o.target = v;
        else if (a == "--mode") o.mode = v;
        else if (a == "--server") o.server = v;
        else if (a == "--client-ip") o.clientIp = v;
        else if (a == "--peer-ip") o.peerIp = v;
        else if (a == "--peer-port") o.peerPort = static_cast<int>(num(a, v));
        else if (a == "--peer-threads") o.peerThreads = static_cast<int>(num(a, v));
        else if (a == "--threads") o.threads = static_cast<int>(num(a, v));
        else if (a == "--allocations") o.allocations = static_cast<int>(num(a, v));
        else if (a == "--size") o.size = static_cast<int>(num(a, v));
        else if (a == "--rate") o.rate = num(a, v);
        else if (a == "--window") o.window = static_cast<int>(num(a, v));
        else if (a == "--warmup") o.warmup = num(a, v);
        else if (a == "--duration") o.duration = num(a, v);
        else if (a == "--concurrency") o.concurrency = static_cast<int>(num(a, v));
        else if (a == "--hold-seconds") o.holdSeconds = num(a, v);
        else if (a == "--secret") o.secret = v;
        else if (a == "--user") o.user = v;
        else {
            std::fprintf(stderr, "loadgen: unknown option %s\n%s", argv[i - 1], kUsage);
            std::exit(2);
        }
    }
    if (o.test != "traffic" && o.test != "allocrate" && o.test != "hold") die("unknown test " + o.test);
    if (o.transport != "udp" && o.transport != "tcp") die("unknown transport " + o.transport);
    if (o.target != "turn" && o.target != "raw") die("unknown target " + o.target);
    if (o.mode != "channel" && o.mode != "send") die("unknown mode " + o.mode);
    if (o.raw() && o.tcp()) die("the raw forwarder is UDP only");
    if (o.size < static_cast<int>(kStampSize) || o.size > 1400) die("size must be 16 to 1400 bytes");
    if (o.allocations < 1 || o.threads < 1 || o.peerThreads < 1 || o.peerThreads > 200 || o.concurrency < 1)
        die("counts must be positive");
    if (o.duration <= 0 || o.duration > 120 || o.warmup < 0 || o.warmup > 30 || o.holdSeconds > 600)
        die("times are bounded: duration up to 120 s, warmup up to 30 s, hold up to 600 s");
    if (o.closed) o.rate = 0, o.window = o.allocations;
    o.threads = std::min(o.threads, o.allocations);
    return o;
}

sockaddr_in toSockaddr(const TransportAddress& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    std::memcpy(&s.sin_addr, a.ip.bytes().data(), 4);
    return s;
}

TransportAddress parseEndpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) die("not ip:port: " + text);
    const auto ip = parseIp(text.substr(0, colon));
    const int port = std::atoi(text.c_str() + colon + 1);
    if (!ip || !ip->is4() || port <= 0 || port > 65535) die("not an IPv4 ip:port: " + text);
    return {*ip, static_cast<std::uint16_t>(port)};
}

IpAddress parseV4(const std::string& text) {
    const auto ip = parseIp(text);
    if (!ip || !ip->is4()) die("not an IPv4 address: " + text);
    return *ip;
}

void raiseFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// What the main thread and the worker threads share.
struct Shared {
    std::atomic<int> setupDone{0};
    std::atomic<std::uint64_t> totalReady{0};
    std::atomic<std::int64_t> trafficStart{0};  // 0 until the traffic phase is set
    std::atomic<bool> stop{false};
};

// The measurement window, as every thread computes it from the traffic start.
struct Window {
    std::int64_t start = 0, measureStart = 0, measureEnd = 0, drainEnd = 0;
    static Window from(const Options& o, std::int64_t t0) {
        Window w;
        w.start = t0;
        w.measureStart = t0 + static_cast<std::int64_t>(o.warmup * 1e9);
        w.measureEnd = w.measureStart + static_cast<std::int64_t>(o.duration * 1e9);
        w.drainEnd = w.measureEnd + 300 * kMs;
        return w;
    }
};

// CPU time of one thread within the measurement window.
class WindowCpu {
public:
    void tick(const Window& w, std::int64_t now) {
        if (!started_ && now >= w.measureStart) started_ = true, begin_ = threadCpuSeconds(RUSAGE_THREAD);
        if (started_ && !ended_ && now >= w.measureEnd) ended_ = true, end_ = threadCpuSeconds(RUSAGE_THREAD);
    }
    double seconds() const { return ended_ ? end_ - begin_ : 0; }

private:
    bool started_ = false, ended_ = false;
    double begin_ = 0, end_ = 0;
};

// UDP echo peers: each thread has a socket of its own address and sends every
// datagram back to where it came from, in batches.
class EchoPeers {
public:
    EchoPeers(const Options& o, Shared& shared) : o_(o), shared_(shared) {
        const IpAddress first = parseV4(o.peerIp);
        for (int i = 0; i < o.peerThreads; ++i) {
            TransportAddress at{IpAddress::v4(first.v4HostOrder() + static_cast<std::uint32_t>(i)),
                                static_cast<std::uint16_t>(o.peerPort)};
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0) die("peer socket: " + std::string(std::strerror(errno)));
            const int buf = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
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
    ~EchoPeers() {
        join();
        for (int fd : fds_) close(fd);
    }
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
    void run(std::size_t i) {
        std::vector<std::uint8_t> bufs(kBatch * kSlot);
        std::vector<mmsghdr> msgs(kBatch);
        std::vector<iovec> iov(kBatch);
        std::vector<sockaddr_in> from(kBatch);
        WindowCpu cpu;
        std::uint64_t echoed = 0;
        while (!shared_.stop.load(std::memory_order_relaxed)) {
            for (std::size_t k = 0; k < kBatch; ++k) {
                iov[k] = {bufs.data() + k * kSlot, kSlot};
                msgs[k].msg_hdr = {};
                msgs[k].msg_hdr.msg_name = &from[k];
                msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                msgs[k].msg_hdr.msg_iov = &iov[k];
                msgs[k].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fds_[i], msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
            if (const std::int64_t t0 = shared_.trafficStart.load(std::memory_order_relaxed); t0 != 0)
                cpu.tick(Window::from(o_, t0), nowNs());
            if (n <= 0) continue;
            for (int k = 0; k < n; ++k) iov[static_cast<std::size_t>(k)].iov_len = msgs[static_cast<std::size_t>(k)].msg_len;
            int done = 0;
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

    const Options& o_;
    Shared& shared_;
    std::vector<TransportAddress> addresses_;
    std::vector<int> fds_;
    std::vector<double> cpu_;
    std::vector<std::uint64_t> echoed_;
    std::vector<std::thread> threads_;
};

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
    enum class St : std::uint8_t { Idle, Challenge, Allocating, Permitting, Binding, Ready, Failed };

    int fd = -1;
    std::uint32_t index = 0;
    St st = St::Idle;
    bool begun = false;  // counted among the handshakes in flight
    TransportAddress peer;
    turn::TransactionId tid{};
    std::vector<std::uint8_t> request;  // kept for retransmission over UDP
    std::int64_t sentAt = 0;
    int tries = 0;
    Credentials creds;
    std::string nonce;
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

    bool handshaking() const { return st != St::Idle && st != St::Ready && st != St::Failed; }
};

class Worker {
public:
    Worker(const Options& o, Shared& shared, const std::vector<TransportAddress>& peers, std::vector<std::uint32_t> ids)
        : o_(o), shared_(shared), rng_(std::random_device{}()) {
        server_ = parseEndpoint(o.server);
        serverSa_ = toSockaddr(server_);
        clientIp_ = parseV4(o.clientIp);
        clients_.resize(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            clients_[i].index = ids[i];
            clients_[i].peer = peers.empty() ? TransportAddress{} : peers[ids[i] % peers.size()];
        }
        ep_ = epoll_create1(0);
        if (ep_ < 0) die("epoll: " + std::string(std::strerror(errno)));
        arena_.resize(kBatch * kSlot);
        msgs_.resize(kBatch);
        iov_.resize(kBatch);
    }
    ~Worker() {
        for (auto& c : clients_) if (c.fd >= 0) close(c.fd);
        close(ep_);
    }

    void run() {
        setup();
        shared_.setupDone.fetch_add(1);
        if (o_.test == "traffic") {
            std::int64_t t0;
            while ((t0 = shared_.trafficStart.load()) == 0) {
                if (shared_.stop.load()) return;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            traffic(Window::from(o_, t0));
        } else {
            while (!shared_.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Stats& stats() { return stats_; }

private:
    using St = Client::St;

    // Handshakes, at most `concurrency` at a time, until every client is set up or has failed.
    void setup() {
        const std::int64_t deadline = nowNs() + 120 * kSec;
        std::size_t next = 0;
        std::int64_t lastScan = nowNs();
        epoll_event evs[256];
        while ((next < clients_.size() || active_ > 0) && nowNs() < deadline) {
            while (active_ < o_.concurrency && next < clients_.size()) begin(clients_[next++]);
            const int n = epoll_wait(ep_, evs, 256, 5);
            for (int i = 0; i < n; ++i) onEvent(evs[i]);
            const std::int64_t now = nowNs();
            if (now - lastScan > 20 * kMs) {
                lastScan = now;
                for (std::size_t i = 0; i < next; ++i) retransmit(clients_[i], now);
            }
        }
        for (auto& c : clients_) if (c.handshaking() || c.st == St::Idle) finish(c, false, 0);
        stats_.setupEnd = nowNs();
    }

    void begin(Client& c) {
        ++active_;
        c.begun = true;
        const int fd = socket(AF_INET, (o_.tcp() ? SOCK_STREAM : SOCK_DGRAM), 0);
        if (fd < 0) {
            ++stats_.socketErrors;
            finish(c, false, 0);
            return;
        }
        c.fd = fd;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        std::memcpy(&local.sin_addr, clientIp_.bytes().data(), 4);
        const int one = 1;
        if (o_.tcp()) setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            (o_.tcp() && connect(fd, reinterpret_cast<const sockaddr*>(&serverSa_), sizeof serverSa_) != 0)) {
            ++stats_.socketErrors;
            finish(c, false, 0);
            return;
        }
        if (o_.tcp()) {
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            c.rx.resize(1 << 15);
        }
        if (o_.allocations <= 16) {
            // Few clients carry the whole load: give their sockets room for a full window.
            const int buf = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<std::uint64_t>(&c - clients_.data());
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
        c.creds.username = std::to_string(expiry) + ":" + o_.user;  // completed with the realm at the challenge
        step(c, o_.raw() ? St::Allocating : St::Challenge);
    }

    void finish(Client& c, bool ok, int code) {
        if (c.st == St::Ready || c.st == St::Failed) return;
        if (c.begun) --active_;
        c.st = ok ? St::Ready : St::Failed;
        c.request.clear();
        if (ok) {
            ++stats_.ready;
        } else {
            ++stats_.failed;
            ++stats_.errorCodes[code];
            if (c.fd >= 0) {
                epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                close(c.fd);
                c.fd = -1;
            }
        }
    }

    // Sends the request of the step the client enters, under a new transaction ID.
    void step(Client& c, St st) {
        c.st = st;
        for (auto& b : c.tid) b = static_cast<std::uint8_t>(rng_());
        const Auth auth{&c.creds, c.nonce};
        if (o_.raw()) {
            c.request = forwardSetup(c.peer);
        } else {
            switch (st) {
                case St::Challenge: c.request = allocateRequest(c.tid, Auth{}); break;
                case St::Allocating: c.request = allocateRequest(c.tid, auth); break;
                case St::Permitting: c.request = createPermissionRequest(c.tid, c.peer, auth); break;
                case St::Binding: c.request = channelBindRequest(c.tid, kChannel, c.peer, auth); break;
                default: return;
            }
        }
        c.tries = 1;
        c.sentAt = nowNs();
        transmit(c, c.request);
    }

    void retransmit(Client& c, std::int64_t now) {
        if (!c.handshaking()) return;
        const std::int64_t rto = o_.tcp() ? 10 * kSec : 250 * kMs << std::min(c.tries - 1, 3);
        if (now - c.sentAt < rto) return;
        if (o_.tcp() || c.tries >= 7) {
            finish(c, false, 0);
            return;
        }
        ++c.tries;
        c.sentAt = now;
        transmit(c, c.request);
    }

    void transmit(Client& c, std::span<const std::uint8_t> bytes) {
        if (!o_.tcp()) {
            sendto(c.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&serverSa_), sizeof serverSa_);
            return;
        }
        c.tx.insert(c.tx.end(), bytes.begin(), bytes.end());
        flushTcp(c);
    }

    void flushTcp(Client& c) {
        while (c.txOff < c.tx.size()) {
            const ssize_t n = write(c.fd, c.tx.data() + c.txOff, c.tx.size() - c.txOff);
            if (n <= 0) break;
            c.txOff += static_cast<std::size_t>(n);
        }
        if (c.txOff == c.tx.size()) c.tx.clear(), c.txOff = 0;
        const bool wantOut = !c.tx.empty();
        if (wantOut != c.wantOut) {
            c.wantOut = wantOut;
            epoll_event ev{};
            ev.events = EPOLLIN | (wantOut ? EPOLLOUT : 0u);
            ev.data.u64 = static_cast<std::uint64_t>(&c - clients_.data());
            epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
        }
    }

    void onEvent(const epoll_event& ev) {
        Client& c = clients_[ev.data.u64];
        if (c.fd < 0) return;
        if (o_.tcp() && (ev.events & EPOLLOUT)) flushTcp(c);
        if (ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
            if (o_.tcp()) readTcp(c);
            else readUdp(c);
        }
    }

    void readUdp(Client& c) {
        for (;;) {
            for (std::size_t k = 0; k < kBatch; ++k) {
                iov_[k] = {arena_.data() + k * kSlot, kSlot};
                msgs_[k].msg_hdr = {};
                msgs_[k].msg_hdr.msg_iov = &iov_[k];
                msgs_[k].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(c.fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;
            now_ = nowNs();
            for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
                onMessage(c, {arena_.data() + k * kSlot, msgs_[k].msg_len});
                if (c.fd < 0) return;
            }
            if (static_cast<std::size_t>(n) < kBatch) return;
        }
    }

    void readTcp(Client& c) {
        for (;;) {
            if (c.rxLen == c.rx.size()) c.rx.resize(c.rx.size() * 2);
            const ssize_t n = read(c.fd, c.rx.data() + c.rxLen, c.rx.size() - c.rxLen);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                if (c.st == St::Ready) {
                    ++stats_.disconnects;
                    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                    close(c.fd);
                    c.fd = -1;
                } else {
                    finish(c, false, 0);
                }
                return;
            }
            if (n < 0) return;
            c.rxLen += static_cast<std::size_t>(n);
            now_ = nowNs();
            std::size_t off = 0;
            for (;;) {
                const auto s = c.framer.next({c.rx.data() + off, c.rxLen - off});
                if (s.kind == turn::Framer::Kind::NeedMore) break;
                if (s.kind == turn::Framer::Kind::NotTurn) {
                    ++stats_.stray;
                    off = c.rxLen;
                    break;
                }
                if (s.kind == turn::Framer::Kind::Frame) onMessage(c, s.frame);
                off += s.consumed;
                if (c.fd < 0) return;
            }
            if (off > 0) {
                std::memmove(c.rx.data(), c.rx.data() + off, c.rxLen - off);
                c.rxLen -= off;
            }
            if (static_cast<std::size_t>(n) < c.rx.size() / 2) return;
        }
    }

    void onMessage(Client& c, std::span<const std::uint8_t> bytes) {
        if (c.st == St::Ready) {
            const auto payload = payloadOf(bytes);
            if (!payload) {
                ++stats_.stray;
                return;
            }
            onEcho(c, *payload);
            return;
        }
        if (!c.handshaking()) return;
        if (o_.raw()) {
            if (isForwardAck(bytes)) ready(c);
            return;
        }
        const auto m = turn::MessageView::parse(bytes);
        if (!m || !std::equal(c.tid.begin(), c.tid.end(), m->transactionId().begin())) {
            ++stats_.stray;
            return;
        }
        const bool keyed = c.st != St::Challenge;
        const Answer a = readAnswer(*m, keyed ? std::span<const std::uint8_t>(c.creds.key) : std::span<const std::uint8_t>());
        if (c.st == St::Challenge) {
            if (a.code != 401 || a.nonce.empty()) {
                finish(c, false, a.code);
                return;
            }
            const std::string username = c.creds.username;
            const auto colon = username.find(':');
            c.creds = timeLimited(o_.secret, a.realm, std::atoll(username.substr(0, colon).c_str()), o_.user);
            c.nonce = a.nonce;
            step(c, St::Allocating);
            return;
        }
        if (!a.success) {
            if (a.code == 438 && !a.nonce.empty()) {
                c.nonce = a.nonce;
                step(c, c.st);
                return;
            }
            finish(c, false, a.code);
            return;
        }
        if (!a.integrityOk) ++stats_.integrityFailures;
        switch (c.st) {
            case St::Allocating:
                if (o_.test == "allocrate") ready(c);
                else step(c, St::Permitting);
                break;
            case St::Permitting:
                if (o_.mode == "channel") step(c, St::Binding);
                else ready(c);
                break;
            case St::Binding: ready(c); break;
            default: break;
        }
    }

    void ready(Client& c) {
        if (o_.raw() || o_.mode == "channel") {
            c.frame = channelDataFrame(kChannel, static_cast<std::size_t>(o_.size));
        } else {
            turn::TransactionId tid{};
            for (auto& b : tid) b = static_cast<std::uint8_t>(rng_());
            c.frame = sendIndicationFrame(tid, c.peer, static_cast<std::size_t>(o_.size));
        }
        finish(c, true, 0);
    }

    // Open loop: sends at the rate, or keeps each client's share of the window in flight.
    void traffic(const Window& w) {
        std::vector<Client*> ready;
        for (auto& c : clients_) if (c.st == St::Ready) ready.push_back(&c);
        const std::uint64_t total = std::max<std::uint64_t>(1, shared_.totalReady.load());
        const auto share = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(o_.window) / total));
        for (Client* c : ready) {
            c->share = share;
            c->lastProgress = w.start;
            if (o_.flood()) c->pending = share, markDirty(*c);
        }
        const double myRate = o_.rate * static_cast<double>(ready.size()) / static_cast<double>(total);
        std::uint64_t issued = 0;
        std::size_t rr = 0;
        WindowCpu cpu;
        std::int64_t lastScan = w.start;
        epoll_event evs[256];
        for (;;) {
            now_ = nowNs();
            if (now_ >= w.drainEnd) break;
            cpu.tick(w, now_);
            measuring_ = now_ >= w.measureStart && now_ < w.measureEnd;
            sending_ = now_ < w.measureEnd;
            if (sending_ && !o_.flood() && !ready.empty()) {
                const std::int64_t elapsed = std::max<std::int64_t>(0, now_ - w.start);
                const auto due = static_cast<std::uint64_t>(static_cast<double>(elapsed) * myRate / 1e9);
                if (due > issued + 10'000) issued = due - 10'000;  // far behind: do not burst without bound
                for (; issued < due; ++issued) {
                    Client& c = *ready[rr];
                    rr = (rr + 1) % ready.size();
                    ++c.pending;
                    markDirty(c);
                }
            }
            if (sending_) flushDirty();
            const timespec timeout{0, o_.flood() ? 1 * kMs : 20'000};
            const int n = epoll_pwait2(ep_, evs, 256, &timeout, nullptr);
            for (int i = 0; i < n; ++i) onEvent(evs[i]);
            if (o_.flood() && sending_ && now_ - lastScan > 50 * kMs) {
                lastScan = now_;
                for (Client* c : ready) {
                    const std::uint32_t inflight = c->seq - c->nextExpected;
                    if (inflight > 0 && now_ - c->lastProgress > 200 * kMs) {
                        // The whole window was lost: start it again.
                        ++stats_.stalls;
                        c->nextExpected = c->seq;
                        c->lastProgress = now_;
                        c->pending = c->share;
                        markDirty(*c);
                    }
                }
            }
        }
        cpu.tick(w, w.drainEnd);
        stats_.cpuSeconds = cpu.seconds();
    }

    void markDirty(Client& c) {
        if (c.dirty || c.fd < 0) return;
        c.dirty = true;
        dirty_.push_back(&c);
    }

    void flushDirty() {
        std::vector<Client*> again;
        for (Client* c : dirty_) {
            c->dirty = false;
            if (c->fd >= 0 && c->pending > 0) sendData(*c);
            if (c->fd >= 0 && c->pending > 0) again.push_back(c);
        }
        dirty_.clear();
        for (Client* c : again) markDirty(*c);
    }

    void sendData(Client& c) {
        if (o_.tcp() && !c.tx.empty()) return;  // the stream is full: wait until it drains
        const std::size_t frameSize = c.frame.bytes.size();
        while (c.pending > 0) {
            const std::size_t k = std::min<std::size_t>(c.pending, kBatch);
            for (std::size_t j = 0; j < k; ++j) {
                std::uint8_t* slot = arena_.data() + j * kSlot;
                std::memcpy(slot, c.frame.bytes.data(), frameSize);
                writeStamp({slot + c.frame.payloadAt, kStampSize},
                           Stamp{static_cast<std::uint64_t>(now_), c.index, c.seq + static_cast<std::uint32_t>(j)});
            }
            std::size_t sent = 0;
            if (o_.tcp()) {
                for (std::size_t j = 0; j < k; ++j) transmit(c, {arena_.data() + j * kSlot, frameSize});
                sent = k;
            } else {
                for (std::size_t j = 0; j < k; ++j) {
                    iov_[j] = {arena_.data() + j * kSlot, frameSize};
                    msgs_[j].msg_hdr = {};
                    msgs_[j].msg_hdr.msg_name = &serverSa_;
                    msgs_[j].msg_hdr.msg_namelen = sizeof serverSa_;
                    msgs_[j].msg_hdr.msg_iov = &iov_[j];
                    msgs_[j].msg_hdr.msg_iovlen = 1;
                }
                const int n = sendmmsg(c.fd, msgs_.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
                sent = n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            if (sent > 0 && c.seq == c.nextExpected) c.lastProgress = now_;
            c.seq += static_cast<std::uint32_t>(sent);
            c.pending -= static_cast<std::uint32_t>(sent);
            stats_.sentTotal += sent;
            if (measuring_) stats_.sentWindow += sent;
            if (sent < k) return;  // the socket is full: try again on the next round
            if (o_.tcp() && !c.tx.empty()) return;
        }
    }

    void onEcho(Client& c, std::span<const std::uint8_t> payload) {
        const auto s = readStamp(payload);
        if (!s || s->client != c.index) {
            ++stats_.stray;
            return;
        }
        ++stats_.receivedTotal;
        if (measuring_) {
            ++stats_.receivedWindow;
            if (stats_.latencyNs.size() < 50'000'000)
                stats_.latencyNs.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(now_ - static_cast<std::int64_t>(s->sentNs), 0xFFFFFFFF)));
        }
        // Sequence numbers compared as distances, so that they may wrap.
        const auto ahead = static_cast<std::int32_t>(s->seq - c.nextExpected);
        if (ahead >= 0) {
            stats_.gaps += static_cast<std::uint32_t>(ahead);
            c.nextExpected = s->seq + 1;
            c.lastProgress = now_;
        } else {
            ++stats_.late;
        }
        if (o_.flood() && sending_) {
            const std::uint32_t inflight = c.seq - c.nextExpected;
            if (inflight + c.pending < c.share) {
                c.pending = c.share - inflight;
                markDirty(c);
            }
        }
    }

    const Options& o_;
    Shared& shared_;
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

// One JSON object on one line, written field by field.
class Json {
public:
    Json& add(const char* k, const std::string& v) {
        key(k);
        out_ += '"';
        for (char ch : v) {
            if (ch == '"' || ch == '\\') out_ += '\\';
            out_ += ch;
        }
        out_ += '"';
        return *this;
    }
    Json& add(const char* k, const char* v) { return add(k, std::string(v)); }
    Json& add(const char* k, double v) {
        key(k);
        char b[64];
        std::snprintf(b, sizeof b, "%.6g", v);
        out_ += b;
        return *this;
    }
    Json& add(const char* k, std::uint64_t v) {
        key(k);
        out_ += std::to_string(v);
        return *this;
    }
    Json& add(const char* k, int v) {
        key(k);
        out_ += std::to_string(v);
        return *this;
    }
    Json& raw(const char* k, const std::string& v) {
        key(k);
        out_ += v;
        return *this;
    }
    void print() {
        std::printf("%s}\n", out_.c_str());
        std::fflush(stdout);
    }

private:
    void key(const char* k) {
        out_ += out_.size() > 1 ? ",\"" : "\"";
        out_ += k;
        out_ += "\":";
    }
    std::string out_ = "{";
};

void event(const char* name) { Json().add("event", name).print(); }

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    raiseFileLimit();
    Shared shared;

    std::unique_ptr<EchoPeers> peers;
    if (o.test != "allocrate") peers = std::make_unique<EchoPeers>(o, shared);
    const std::vector<TransportAddress> peerAddresses = peers ? peers->addresses() : std::vector<TransportAddress>{};

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < o.threads; ++t) {
        std::vector<std::uint32_t> ids;
        for (int i = t; i < o.allocations; i += o.threads) ids.push_back(static_cast<std::uint32_t>(i));
        workers.push_back(std::make_unique<Worker>(o, shared, peerAddresses, std::move(ids)));
    }
    const std::int64_t setupStart = nowNs();
    const double cpuSetup0 = threadCpuSeconds(RUSAGE_SELF);
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
    while (shared.setupDone.load() < o.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Stats all;
    std::int64_t setupEnd = setupStart;
    for (auto& w : workers) {
        const Stats& s = w->stats();
        all.ready += s.ready, all.failed += s.failed, all.integrityFailures += s.integrityFailures;
        all.socketErrors += s.socketErrors;
        for (auto [code, n] : s.errorCodes) all.errorCodes[code] += n;
        setupEnd = std::max(setupEnd, s.setupEnd);
    }
    const double setupSeconds = static_cast<double>(setupEnd - setupStart) / 1e9;
    const double setupCpu = threadCpuSeconds(RUSAGE_SELF) - cpuSetup0;
    std::string codes = "{";
    for (auto [code, n] : all.errorCodes) codes += (codes.size() > 1 ? ",\"" : "\"") + std::to_string(code) + "\":" + std::to_string(n);
    codes += "}";

    Json j;
    j.add("test", o.test).add("transport", o.transport).add("target", o.target).add("mode", o.mode)
        .add("allocations", o.allocations).add("ready", all.ready).add("failed", all.failed)
        .raw("failures_by_code", codes).add("integrity_failures", all.integrityFailures)
        .add("socket_errors", all.socketErrors).add("setup_s", setupSeconds)
        .add("gen_threads", o.threads).add("gen_peer_threads", peers ? o.peerThreads : 0);

    int status = all.ready > 0 ? 0 : 1;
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
        // Held until the runner closes our input (it reads the relay's memory meanwhile), or the time is up.
        const std::int64_t until = nowNs() + static_cast<std::int64_t>(o.holdSeconds * 1e9);
        for (;;) {
            const std::int64_t left = until - nowNs();
            if (left <= 0) break;
            pollfd p{0, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left / kMs + 1, 1000))) > 0) {
                char b[256];
                if (read(0, b, sizeof b) <= 0) break;
            }
        }
        shared.stop = true;
        for (auto& t : threads) t.join();
        return status;
    }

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
    peers->join();

    const double window = o.duration;
    std::vector<std::uint32_t> lat;
    double clientCpu = 0, maxThreadCpu = 0;
    for (auto& wk : workers) {
        Stats& s = wk->stats();
        all.sentWindow += s.sentWindow, all.receivedWindow += s.receivedWindow;
        all.sentTotal += s.sentTotal, all.receivedTotal += s.receivedTotal;
        all.gaps += s.gaps, all.stalls += s.stalls, all.stray += s.stray, all.late += s.late;
        all.disconnects += s.disconnects;
        clientCpu += s.cpuSeconds;
        maxThreadCpu = std::max(maxThreadCpu, s.cpuSeconds);
        lat.insert(lat.end(), s.latencyNs.begin(), s.latencyNs.end());
        std::vector<std::uint32_t>().swap(s.latencyNs);
    }
    const double maxClientThreadCpu = maxThreadCpu;
    maxThreadCpu = std::max(maxThreadCpu, peers->maxCpuSeconds());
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
        .add("disconnects", all.disconnects).add("peer_echoed", peers->echoed())
        .add("p50_us", pct(0.50)).add("p90_us", pct(0.90)).add("p99_us", pct(0.99)).add("max_us", pct(1.0))
        .add("gen_cpu_s", cpu1 - cpu0).add("gen_cpu_cores", (cpu1 - cpu0) / window)
        .add("gen_client_cpu_cores", clientCpu / window).add("gen_peer_cpu_cores", peers->cpuSeconds() / window)
        .add("gen_max_thread_busy", maxThreadCpu / window)
        .add("gen_max_client_thread_busy", maxClientThreadCpu / window)
        .add("gen_max_peer_thread_busy", peers->maxCpuSeconds() / window);
    j.print();
    return status;
}
