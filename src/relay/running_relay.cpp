#include "relay/running_relay.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "crypto/crypto.hpp"
#include "relay/credentials.hpp"
#include "relay/relay_metrics.hpp"
#include "turn/net/clock.hpp"
#include "turn/net/listen.hpp"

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

bool hasPreviousSecret(const Config& c) { return !c.Env.previousSecret.empty() && c.Env.previousSecret != c.Secret; }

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

std::string listenText(const Config& config) { return "0.0.0.0:" + std::to_string(config.Port); }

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

std::vector<metrics::Family> RunningRelay::collect() const {
    RelayCounters counters{{}, relayedPorts_, startedAt_, ZJO_VERSION};
    counters.loops.reserve(shards_.size());
    for (const auto& sh : shards_)
        counters.loops.push_back(
            {sh->udp->engine().stats(), sh->tcp->engine().stats(), sh->loop.stats(), sh->udp->droppedBehind()});
    return collectFigures(counters);
}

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

}  // namespace zjo::relay
