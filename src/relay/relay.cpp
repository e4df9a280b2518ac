#include "relay/relay.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/log.hpp"
#include "common/log_channel.hpp"
#include "common/quote.hpp"
#include "crypto/crypto.hpp"
#include "metrics/listener.hpp"
#include "relay/credentials.hpp"
#include "relay/peer_policy.hpp"
#include "relay/port_chooser.hpp"
#include "turn/net/clock.hpp"
#include "turn/net/entrances.hpp"
#include "turn/net/listen.hpp"
#include "turn/net/tcp_entrance.hpp"
#include "turn/net/tcp_listener.hpp"

namespace zjo::relay {
namespace {

Result<std::uint64_t> secureSeed() {
    std::array<std::uint8_t, 8> b{};
    ZJO_TRY(crypto::randomBytes(b));
    std::uint64_t v = 0;
    for (const auto x : b) v = (v << 8) | x;
    return v;
}

std::int64_t unixSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// What the relay runs with beyond its options: the environment's settings
// completed for this machine.
struct Running {
    unsigned loops = 1;
    bool oneUdpSocket = false;
    turn::net::TcpSettings tcp;
    std::uint32_t allocationQuota = turn::kDefaultAllocationQuota;  // 0: none
    std::uint32_t answersPerSecond = turn::kAnswersPerSecond;        // 0: no budget
};

Running runningFrom(const Environment& e) {
    Running r;
    r.loops = e.loops > 0 ? std::min(e.loops, kMaxLoops) : std::min(turn::net::usableProcessors(), kMaxLoops);
    r.oneUdpSocket = !turn::net::canShareUdpPort() || e.oneUdpSocket;
    if (e.tcpIdleMs > 0) r.tcp.idleMs = e.tcpIdleMs;
    if (e.tcpStallMs > 0) r.tcp.stallMs = e.tcpStallMs;
    if (e.tcpQueueTotal > 0) r.tcp.totalQueue = static_cast<std::size_t>(e.tcpQueueTotal);
    if (e.allocationQuota) r.allocationQuota = *e.allocationQuota;
    if (e.answerBudget) r.answersPerSecond = *e.answerBudget;
    return r;
}

// Everything Start builds from: the settings checked and completed, the
// public address parsed, the environment's settings completed.
struct Plan {
    Config config;
    IpAddress publicIp;
    Running env;
    std::shared_ptr<log::Channel> diagnostics;
    PeerRanges peers;
};

// A list of peer ranges as its variable gave it; none when it is empty.
Result<std::vector<PeerRange>> peerRangesFrom(std::string_view variable, const std::string& list) {
    if (list.empty()) return std::vector<PeerRange>{};
    auto ranges = parsePeerRanges(list);
    if (!ranges) return std::unexpected(wrap(variable, ranges.error()));
    return ranges;
}

bool hasPreviousSecret(const Config& c) { return !c.Env.previousSecret.empty() && c.Env.previousSecret != c.Secret; }

}  // namespace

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

// The UDP sockets first, which ends their allocations (a shared socket stops
// being read first and closes once no loop sends through it); then the TCP
// listener, then the TCP connections and their allocations; then the loops'
// threads, which are joined before anything is freed; last, the engine's
// diagnostic lines still queued.
Status RunningRelay::close() {
    if (closed_) return {};
    closed_ = true;
    listening_ = false;
    {
        std::lock_guard lock(hangsMutex_);
        for (auto& h : hangs_) h->release();
        hangs_.clear();
    }
    std::string failures;
    const auto note = [&](const char* what, const Status& r) {
        if (r) return;
        if (!failures.empty()) failures += "; ";
        failures += std::string(what) + ": " + r.error().text;
    };
    // The metrics listener reads the loops' counters: it goes first.
    if (metrics_) metrics_->Close();
    if (fanIn_) fanIn_->stop();
    for (auto& sh : shards_)
        on(*sh, [&] {
            if (sh->udp) note("close UDP", sh->udp->close());
        });
    if (fanIn_) note("close UDP", fanIn_->close());
    if (listener_) {
        if (shards_.empty()) {
            note("close TCP", listener_->close());
        } else {
            on(*shards_.front(), [&] { note("close TCP", listener_->close()); });
        }
    }
    for (auto& sh : shards_)
        on(*sh, [&] {
            if (sh->tcp) sh->tcp->close();
        });
    for (auto& sh : shards_) {
        sh->work.reset();
        sh->loop.stop();
        if (sh->thread.joinable()) sh->thread.join();
    }
    listener_.reset();
    for (auto& sh : shards_) {
        sh->tcp.reset();
        sh->udp.reset();
    }
    if (diagnostics_) (void)diagnostics_->flush();
    if (!failures.empty()) return fail(failures);
    return {};
}

std::int64_t RunningRelay::quietMs() const {
    if (!listening_ || shards_.empty()) return 0;
    std::int64_t oldest = shards_.front()->loop.turnedAtMs();
    for (const auto& sh : shards_) oldest = std::min(oldest, sh->loop.turnedAtMs());
    return std::max<std::int64_t>(0, turn::net::clockNow().monoMs - oldest);
}

std::string RunningRelay::health(std::int64_t quiet) const {
    if (!listening_) return "the relay is not listening";
    const std::int64_t now = turn::net::clockNow().monoMs;
    for (std::size_t i = 0; i < shards_.size(); ++i) {
        const std::int64_t since = now - shards_[i]->loop.turnedAtMs();
        if (since > quiet)
            return "event loop " + std::to_string(i) + " has not turned for " + std::to_string(since / 1000) + " s";
    }
    return "";
}

std::function<void()> RunningRelay::hang(std::size_t loop) {
    auto held = std::make_shared<Hang>();
    {
        std::lock_guard lock(hangsMutex_);
        hangs_.push_back(held);
    }
    shards_.at(loop)->loop.post([wait = held->done.get_future().share()] { wait.wait(); });
    return [held] { held->release(); };
}

namespace {

// How long the metrics listener waits for the loops to hand their
// allocations over; a loop later than that is left out of the list.
constexpr auto kHandoverWait = std::chrono::milliseconds(500);

metrics::AllocationRow rowOf(const turn::AllocationSummary& a, turn::ClientTransport transport) {
    return metrics::AllocationRow{a.client.toString(),
                                  a.username,
                                  transport == turn::ClientTransport::Tcp ? "tcp" : "udp",
                                  a.relayed.toString(),
                                  static_cast<double>(a.ageMs) / 1000,
                                  a.datagramsToPeer,
                                  a.bytesToPeer,
                                  a.datagramsToClient,
                                  a.bytesToClient};
}

}  // namespace

metrics::AllocationList RunningRelay::gatherAllocations() const {
    // Shared with the loops' tasks, which may finish after the wait ends.
    struct Handover {
        std::mutex mutex;
        std::condition_variable done;
        std::vector<turn::AllocationSnapshot> snapshots;
        std::size_t answered = 0;
    };
    const auto handover = std::make_shared<Handover>();
    for (const auto& sh : shards_) {
        sh->loop.post([handover, s = sh.get()] {
            const std::int64_t now = turn::net::clockNow().monoMs;
            auto udp = s->udp->engine().snapshot(metrics::kBusiest, now);
            auto tcp = s->tcp->engine().snapshot(metrics::kBusiest, now);
            std::lock_guard lock(handover->mutex);
            handover->snapshots.push_back(std::move(udp));
            handover->snapshots.push_back(std::move(tcp));
            ++handover->answered;
            handover->done.notify_one();
        });
    }
    metrics::AllocationList list;
    list.loops = shards_.size();
    std::vector<turn::AllocationSnapshot> got;
    {
        std::unique_lock lock(handover->mutex);
        handover->done.wait_for(lock, kHandoverWait, [&] { return handover->answered == shards_.size(); });
        list.answered = handover->answered;
        got = std::move(handover->snapshots);
    }
    list.takenAt = static_cast<double>(turn::net::clockNow().wallMs) / 1000;
    for (const auto& snapshot : got) {
        list.total += snapshot.total;
        for (const auto& a : snapshot.busiest) list.rows.push_back(rowOf(a, snapshot.transport));
    }
    metrics::keepBusiest(list.rows);
    return list;
}

namespace {

using turn::Counter;
using turn::EngineStats;
using Pick = std::function<const Counter&(const EngineStats&)>;

Pick field(Counter EngineStats::*f) {
    return [f](const EngineStats& s) -> const Counter& { return s.*f; };
}
template <class E>
Pick item(turn::CounterSet<E> EngineStats::*set, E e) {
    return [set, e](const EngineStats& s) -> const Counter& { return (s.*set)[static_cast<std::size_t>(e)]; };
}
template <class E>
std::string reasonLabel(E e) {
    return "reason=\"" + std::string(turn::labelOf(e)) + "\"";
}

}  // namespace

std::vector<metrics::Family> RunningRelay::collect() const {
    using metrics::Family;
    using metrics::Kind;
    enum class Which { Both, Udp, Tcp };
    const auto engines = [&](const Pick& pick, Which which = Which::Both) {
        double total = 0;
        for (const auto& sh : shards_) {
            if (which != Which::Tcp) total += static_cast<double>(pick(sh->udp->engine().stats()).value());
            if (which != Which::Udp) total += static_cast<double>(pick(sh->tcp->engine().stats()).value());
        }
        return total;
    };
    const auto loops = [&](Counter turn::net::LoopStats::*f) {
        double total = 0;
        for (const auto& sh : shards_) total += static_cast<double>((sh->loop.stats().*f).value());
        return total;
    };
    std::vector<Family> out;
    out.reserve(64);  // families are filled through references into it: room for all, no move
    const auto add = [&](std::string name, std::string help, Kind kind) -> Family& {
        return out.emplace_back(Family{std::move(name), std::move(help), kind, {}});
    };

    auto& now = add("zjo_relay_allocations", "Allocations held now, by the client's transport.", Kind::Gauge);
    auto& made = add("zjo_relay_allocations_made_total", "Allocations made, by the client's transport.", Kind::Counter);
    double held = 0;
    for (const Which which : {Which::Udp, Which::Tcp}) {
        const std::string label = which == Which::Udp ? "transport=\"udp\"" : "transport=\"tcp\"";
        // Ends first: an allocation is made before it ends, so the difference never goes below zero.
        double ended = 0;
        for (std::size_t r = 0; r < static_cast<std::size_t>(turn::EndReason::Count); ++r)
            ended += engines(item(&EngineStats::allocationsEnded, static_cast<turn::EndReason>(r)), which);
        const double m = engines(field(&EngineStats::allocationsMade), which);
        const double h = m > ended ? m - ended : 0;
        held += h;
        now.samples.push_back({label, h});
        made.samples.push_back({label, m});
    }
    auto& ended = add("zjo_relay_allocations_ended_total", "Allocations ended, by reason.", Kind::Counter);
    for (std::size_t r = 0; r < static_cast<std::size_t>(turn::EndReason::Count); ++r) {
        const auto why = static_cast<turn::EndReason>(r);
        ended.samples.push_back({reasonLabel(why), engines(item(&EngineStats::allocationsEnded, why))});
    }

    const std::string toPeer = "direction=\"to_peer\"", toClient = "direction=\"to_client\"";
    add("zjo_relay_relayed_datagrams_total", "Datagrams relayed, by direction.", Kind::Counter).samples = {
        {toPeer, engines(field(&EngineStats::datagramsToPeer))},
        {toClient, engines(field(&EngineStats::datagramsToClient))}};
    add("zjo_relay_relayed_bytes_total", "Payload bytes relayed, by direction.", Kind::Counter).samples = {
        {toPeer, engines(field(&EngineStats::bytesToPeer))}, {toClient, engines(field(&EngineStats::bytesToClient))}};

    auto& dropped = add("zjo_relay_datagrams_dropped_total",
                        "Client messages and peer datagrams not relayed or answered, by reason.", Kind::Counter);
    for (std::size_t d = 0; d < static_cast<std::size_t>(turn::Drop::Count); ++d) {
        const auto why = static_cast<turn::Drop>(d);
        double v = engines(item(&EngineStats::dropped, why));
        if (why == turn::Drop::SendFailed) v += loops(&turn::net::LoopStats::sendFailed);
        if (why == turn::Drop::LoopBehind)
            for (const auto& sh : shards_) v += static_cast<double>(sh->udp->droppedBehind().value());
        dropped.samples.push_back({reasonLabel(why), v});
    }
    auto& auth = add("zjo_relay_auth_failures_total", "Requests refused by authentication, by reason.", Kind::Counter);
    for (std::size_t f = 0; f < static_cast<std::size_t>(turn::AuthFailure::Count); ++f) {
        const auto why = static_cast<turn::AuthFailure>(f);
        auth.samples.push_back({reasonLabel(why), engines(item(&EngineStats::authFailures, why))});
    }
    add("zjo_relay_auth_previous_secret_total",
        "Requests verified with the previous secret; when it stays still, the previous secret can go.", Kind::Counter)
        .samples.push_back({"", engines(field(&EngineStats::previousSecret))});
    add("zjo_relay_peers_refused_total", "Peers refused by the peer address policy.", Kind::Counter)
        .samples.push_back({"", engines(field(&EngineStats::peersRefused))});
    add("zjo_relay_allocation_quota_reached_total",
        "Allocate requests answered 486: the username held its quota of allocations.", Kind::Counter)
        .samples.push_back({"", engines(field(&EngineStats::quotaReached))});

    const double range = static_cast<double>(relayedPorts_);
    add("zjo_relay_relayed_ports", "Ports in the relayed range.", Kind::Gauge).samples.push_back({"", range});
    add("zjo_relay_relayed_ports_free", "Ports of the relayed range not held by an allocation.", Kind::Gauge)
        .samples.push_back({"", range > held ? range - held : 0});
    // Closes first, as with the allocations.
    const double closedConns = loops(&turn::net::LoopStats::tcpClosed);
    const double openedConns = loops(&turn::net::LoopStats::tcpOpened);
    add("zjo_relay_tcp_connections", "Client TCP connections open now.", Kind::Gauge)
        .samples.push_back({"", openedConns > closedConns ? openedConns - closedConns : 0});

    auto& cpu = add("zjo_relay_loop_cpu_seconds_total",
                    "Processor time each event loop's thread has used, updated each second.", Kind::Counter);
    for (std::size_t i = 0; i < shards_.size(); ++i)
        cpu.samples.push_back({"loop=\"" + std::to_string(i) + "\"",
                               static_cast<double>(shards_[i]->loop.stats().cpuMicros.value()) / 1e6});
    add("zjo_relay_start_time_seconds", "Start time of the relay since the Unix epoch.", Kind::Gauge)
        .samples.push_back({"", static_cast<double>(startedAt_)});
    add("zjo_relay_build_info", "The relay's build; the value is always 1.", Kind::Gauge)
        .samples.push_back({"version=\"" + metrics::labelValue(ZJO_VERSION) + "\"", 1});
    return out;
}

Server::Server(std::unique_ptr<RunningRelay> relay) : relay_(std::move(relay)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() { (void)Close(); }

Status Server::Close() {
    if (!relay_) return {};
    return relay_->close();
}

std::int64_t Server::QuietMs() const { return relay_ ? relay_->quietMs() : 0; }

std::string Server::Health(std::int64_t quietMs) const {
    return relay_ ? relay_->health(quietMs) : "the relay is not listening";
}

std::function<void()> Server::HangLoop(std::size_t loop) { return relay_->hang(loop); }

Result<Config> CheckConfig(Config config) {
    if (config.Secret.empty()) return fail("a shared secret is required");
    const auto publicIp = parseIp(config.PublicIP);
    if (!publicIp) return fail("public IP " + quote(config.PublicIP) + " isn't a valid IP address");
    // Relayed ports are IPv4 sockets: an address without an IPv4 form could
    // be advertised but never reached.
    if (!publicIp->canonical().is4()) return fail("public IP " + quote(config.PublicIP) + " isn't an IPv4 address");
    if (config.Port == 0) config.Port = kDefaultPort;
    if (config.MinPort == 0) {
        config.MinPort = kDefaultMinPort;
        config.MaxPort = kDefaultMaxPort;
    }
    if (config.MinPort > config.MaxPort) return fail("max port must be above min port");
    // The chooser holds 16-bit ports; a range outside them has no meaning.
    if (config.MinPort < 1 || config.MaxPort > 65535) return fail("relayed ports must lie within 1-65535");
    // Ports outside 0-65535 are refused as the bind refuses them.
    if (config.Port < 0 || config.Port > 65535)
        return fail("listen UDP 0.0.0.0:" + std::to_string(config.Port) + ": invalid port");
    if (config.Realm.empty()) config.Realm = kDefaultRealm;
    // An IPv4-mapped public IP is the IPv4 address it carries.
    config.PublicIP = publicIp->toString();
    return config;
}

namespace {

// The settings checked and completed; an unusable metrics address is
// refused here, before any socket opens.
Result<Plan> completeConfig(Config given, std::shared_ptr<log::Channel> diagnostics) {
    if (given.Env.turnLog) diagnostics->setLevel(*given.Env.turnLog);
    ZJO_TRY_ASSIGN(auto checked, CheckConfig(std::move(given)));
    const auto publicIp = parseIp(checked.PublicIP);
    if (!publicIp) return fail("public IP " + quote(checked.PublicIP) + " isn't a valid IP address");
    if (!checked.Env.metricsAt.empty()) {
        ZJO_TRY(metrics::CheckAddress(checked.Env.metricsAt));
    }
    ZJO_TRY_ASSIGN(auto allow, peerRangesFrom("ZJO_RELAY_PEER_ALLOW", checked.Env.peerAllow));
    ZJO_TRY_ASSIGN(auto deny, peerRangesFrom("ZJO_RELAY_PEER_DENY", checked.Env.peerDeny));
    Running env = runningFrom(checked.Env);
    return Plan{std::move(checked), *publicIp, env, std::move(diagnostics), {std::move(allow), std::move(deny)}};
}

std::string listenText(const Config& config) { return "0.0.0.0:" + std::to_string(config.Port); }

// The name of the lowest level the channel shows.
std::string levelShown(const log::Channel& diagnostics) {
    using log::Level;
    for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn})
        if (diagnostics.enabled(level)) return std::string(log::nameOf(level));
    return std::string(log::nameOf(Level::Error));
}

metrics::SettingsInForce settingsInForce(const Plan& plan) {
    const Config& c = plan.config;
    return metrics::SettingsInForce{c.Port,
                                    plan.publicIp.canonical().toString(),
                                    c.MinPort,
                                    c.MaxPort,
                                    c.AllowPrivatePeers,
                                    levelShown(*plan.diagnostics),
                                    plan.env.loops};
}

}  // namespace

Result<RunningRelay::Listeners> RunningRelay::openListeners(const Plan& plan) {
    const std::string listen = listenText(plan.config);
    const auto port = static_cast<std::uint16_t>(plan.config.Port);
    asio::io_context& first = shards_.front()->loop.io();
    asio::io_context& udpIo = fanIn_ ? fanIn_->io() : first;
    // A plain bind first, so that a port that is taken (by anyone, another
    // relay included) is refused.
    ZJO_TRY_ASSIGN_WRAP(auto udp, turn::net::listenUdp(udpIo, port, false), "listen UDP " + listen);
    auto tcp = turn::net::listenTcp(first, port);
    if (!tcp) {
        asio::error_code ignored;
        udp.close(ignored);
        return std::unexpected(wrap("listen TCP " + listen, tcp.error()));
    }
    Listeners out{{}, std::move(*tcp)};
    // Then, with several loops, one socket per loop sharing the port.
    if (fanIn_) {
        fanIn_->adopt(std::move(udp));
    } else if (shards_.size() > 1) {
        asio::error_code ignored;
        udp.close(ignored);
        for (auto& sh : shards_) {
            ZJO_TRY_ASSIGN_WRAP(auto s, turn::net::listenUdp(sh->loop.io(), port, true), "listen UDP " + listen);
            out.udp.push_back(std::move(s));
        }
    } else {
        out.udp.push_back(std::move(udp));
    }
    return out;
}

Status RunningRelay::buildShards(const Plan& plan, Listeners listeners) {
    const Config& config = plan.config;
    turn::AuthSettings auth;
    auth.realm = config.Realm;
    auth.check = credentialCheck(config.Secret, plan.diagnostics);
    if (hasPreviousSecret(config)) auth.previous = previousSecretCheck(config.Env.previousSecret);
    ZJO_TRY(crypto::randomBytes(auth.nonceKey));
    ZJO_TRY_ASSIGN(const auto seedUdp, secureSeed());
    ZJO_TRY_ASSIGN(const auto seedTcp, secureSeed());

    turn::EngineSettings udpEngineSettings;
    udpEngineSettings.auth = auth;
    udpEngineSettings.permit = permissionCallback(config.AllowPrivatePeers, plan.peers);
    udpEngineSettings.diagnostics = plan.diagnostics;
    // The answer budget is per source address over the whole relay: one
    // address's datagrams from many ports reach every loop, so each loop's
    // engine has its share (rounded up; 0 stays off).
    const auto share = [loops = static_cast<std::uint32_t>(shards_.size())](std::uint32_t n) {
        return (n + loops - 1) / loops;
    };
    udpEngineSettings.answersPerSecond = share(plan.env.answersPerSecond);
    udpEngineSettings.answerBurst =
        share(plan.env.answersPerSecond * (turn::kAnswerBurst / turn::kAnswersPerSecond));
    // One quota for every engine: a username's allocations may live on any loop.
    if (plan.env.allocationQuota != 0)
        udpEngineSettings.quota = std::make_shared<turn::AllocationQuota>(plan.env.allocationQuota);
    diagnostics_ = plan.diagnostics;
    // Every address the listening sockets receive on, as the machine has
    // them now and as it gains or loses them while the relay runs.
    const auto port = static_cast<std::uint16_t>(config.Port);
    udpEngineSettings.ownAddress = ownAddressCheck(
        port,
        [publicIp = plan.publicIp] {
            auto own = turn::net::localIpv4Addresses();
            own.push_back(publicIp);
            return own;
        },
        kOwnAddressesRefreshMs, [] { return turn::net::clockNow().monoMs; });
    turn::EngineSettings tcpEngineSettings = udpEngineSettings;
    tcpEngineSettings.transport = turn::ClientTransport::Tcp;
    const auto firstPort = static_cast<std::uint16_t>(config.MinPort);
    const auto lastPort = static_cast<std::uint16_t>(config.MaxPort);
    // An IPv4-mapped public IP is advertised as the IPv4 address it is: the
    // relayed ports are IPv4, and so is XOR-RELAYED-ADDRESS.
    const IpAddress relayedIp = plan.publicIp.canonical();
    udpChooser_ = std::make_unique<portChooser>(relayedIp, firstPort, lastPort, seedUdp);
    tcpChooser_ = std::make_unique<portChooser>(relayedIp, firstPort, lastPort, seedTcp);
    const auto chooserFn = [](portChooser* c) {
        return [c](asio::io_context& io, turn::PortParity p) { return (*c)(io, p); };
    };
    std::vector<turn::net::TcpEntrance*> tcpEntrances;
    const auto tcpShared = std::make_shared<turn::net::TcpShared>(plan.env.tcp);
    for (std::size_t i = 0; i < shards_.size(); ++i) {
        auto& sh = *shards_[i];
        sh.loop.gatherSockets(plan.config.Env.gatherSockets);
        if (fanIn_) {
            sh.udp = std::make_unique<turn::net::UdpEntrance>(sh.loop, *fanIn_, udpEngineSettings,
                                                              chooserFn(udpChooser_.get()));
            fanInEntrances_.push_back(sh.udp.get());
        } else {
            sh.udp = std::make_unique<turn::net::UdpEntrance>(sh.loop, std::move(listeners.udp[i]), udpEngineSettings,
                                                              chooserFn(udpChooser_.get()));
        }
        sh.tcp = std::make_unique<turn::net::TcpEntrance>(sh.loop, tcpEngineSettings, chooserFn(tcpChooser_.get()),
                                                          tcpShared);
        tcpEntrances.push_back(sh.tcp.get());
    }
    listener_ = std::make_unique<turn::net::TcpListener>(std::move(listeners.tcp), std::move(tcpEntrances));
    relayedPorts_ = config.MaxPort - config.MinPort + 1;
    return {};
}

Result<std::unique_ptr<RunningRelay>> RunningRelay::build(const Plan& plan) {
    auto relay = std::make_unique<RunningRelay>();
    const unsigned loops = plan.env.loops;
    for (unsigned i = 0; i < loops; ++i) relay->shards_.push_back(std::make_unique<Shard>());
    // Several loops on one socket read it from a fan-in of their own.
    if (loops > 1 && plan.env.oneUdpSocket) relay->fanIn_ = std::make_unique<turn::net::UdpFanIn>(loops);
    ZJO_TRY_ASSIGN(auto listeners, relay->openListeners(plan));
    ZJO_TRY(relay->buildShards(plan, std::move(listeners)));
    return relay;
}

Status RunningRelay::start(const Plan& plan) {
    startedAt_ = unixSeconds();
    if (!plan.config.Env.metricsAt.empty()) {
        // Requests within a second of a gathering get its list: the loops
        // hand their allocations over at most once a second.
        auto gather = std::make_shared<metrics::GatherAtMostEvery>([this] { return gatherAllocations(); },
                                                                   std::chrono::seconds(1));
        metrics::Sources sources{[this] { return collect(); }, [gather] { return (*gather)(); },
                                 settingsInForce(plan)};
        ZJO_TRY_ASSIGN(metrics_, metrics::Listener::Start(
                                     plan.config.Env.metricsAt, std::move(sources),
                                     [](asio::ip::tcp::acceptor& a) { turn::net::prepareListener(a); }, {},
                                     [this] { return health(kHealthyQuietMs); }));
    }
    run();
    return {};
}

Result<Server> Start(Config config) { return Start(std::move(config), log::Channel::standardError()); }

bool OpenLogFile(const Environment& env) {
    if (env.logFile.empty()) return true;
    auto r = log::copyStandardErrorTo(env.logFile);
    if (!r) log::print(r.error().text + "; the relay runs without its log file");
    return r.has_value();
}

std::string AdditionsLine(const Environment& e) {
    std::string fields;
    const auto add = [&](std::string field) {
        if (!fields.empty()) fields += ", ";
        fields += field;
    };
    if (!e.metricsAt.empty()) add("metrics on " + e.metricsAt);
    if (!e.logFile.empty()) add("log file " + quote(e.logFile));
    if (e.turnLog) add("log level " + std::string(log::nameOf(*e.turnLog)));
    if (e.loops > 0) add("threads " + std::to_string(e.loops));
    if (e.allocationQuota) add("allocation quota " + (*e.allocationQuota ? std::to_string(*e.allocationQuota) : "off"));
    if (e.answerBudget) add("answer budget " + (*e.answerBudget ? std::to_string(*e.answerBudget) + "/s" : "off"));
    // The ranges as the relay reads them, blank-separated: commas part the fields.
    const auto ranges = [](const std::string& list) {
        const auto parsed = parsePeerRanges(list);
        if (!parsed) return quote(list);
        std::string out;
        for (const auto& r : *parsed) out.append(out.empty() ? "" : " ").append(r.toString());
        return out;
    };
    if (!e.peerAllow.empty()) add("peers allowed " + ranges(e.peerAllow));
    if (!e.peerDeny.empty()) add("peers denied " + ranges(e.peerDeny));
    if (!e.previousSecret.empty()) add("previous secret accepted");
    if (fields.empty()) return "";
    return "relay additions: " + fields;
}

Result<Server> Start(Config given, std::shared_ptr<log::Channel> diagnostics) {
    if (!diagnostics) diagnostics = log::Channel::standardError();
    for (const auto& line : given.Env.notUnderstood) log::print(line);
    ZJO_TRY_ASSIGN(auto plan, completeConfig(std::move(given), std::move(diagnostics)));
    ZJO_TRY_ASSIGN(auto relay, RunningRelay::build(plan));
    ZJO_TRY(relay->start(plan));
    const Config& config = plan.config;
    log::print("relay listening on " + listenText(config) + " (UDP+TCP), relaying " + plan.publicIp.toString() +
               ":" + std::to_string(config.MinPort) + "-" + std::to_string(config.MaxPort) +
               ", private peers allowed: " + (config.AllowPrivatePeers ? "true" : "false"));
    if (const std::string additions = AdditionsLine(config.Env); !additions.empty()) log::print(additions);
    return Server(std::move(relay));
}

std::string GuessPublicIP() {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    asio::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    // Connecting a UDP socket sends nothing; it only picks the outgoing interface.
    if (!ec) s.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 53), ec);
    if (ec) return "";
    const auto local = s.local_endpoint(ec);
    s.close(ec);
    if (!local.address().is_v4()) return "";
    return local.address().to_v4().to_string();
}

}  // namespace zjo::relay
