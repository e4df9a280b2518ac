#include "config/environment.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "common/quote.hpp"
#include "turn/engine/limits.hpp"
#include "turn/net/tcp_settings.hpp"

namespace zjo::config {
namespace {

// Decimal digits only, no sign or spaces; nothing when out of range.
std::optional<std::int64_t> whole(std::string_view v) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || v.front() == '-' || v.front() == '+' || ec != std::errc{} || end != v.data() + v.size())
        return std::nullopt;
    return n;
}

class Reader {
public:
    explicit Reader(const EnvLookup& env) : env_(env) {}

    std::string get(std::string_view name) const { return env_(name); }

    void notUnderstood(std::string_view name, std::string_view value, std::string_view instead) {
        out.notUnderstood.push_back(std::string(name) + "=" + quote(value) + " not understood: " +
                                    std::string(instead));
    }

    // A positive whole number into `to`; an empty value keeps it.
    void positive(std::string_view name, std::int64_t& to, std::string_view instead) {
        const std::string v = get(name);
        if (v.empty()) return;
        const auto n = whole(v);
        if (n && *n > 0) {
            to = *n;
        } else {
            notUnderstood(name, v, instead);
        }
    }

    // A whole number of 0 to `most` into `to`; an empty value keeps it.
    void count(std::string_view name, std::optional<std::uint32_t>& to, std::uint32_t most,
               std::string_view instead) {
        const std::string v = get(name);
        if (v.empty()) return;
        const auto n = whole(v);
        if (n && *n <= most) {
            to = static_cast<std::uint32_t>(*n);
        } else {
            notUnderstood(name, v, instead);
        }
    }

    // "1" or "0"; an empty value keeps `to`.
    void flag(std::string_view name, bool& to) {
        const std::string v = get(name);
        if (v.empty()) return;
        if (v == "1" || v == "0") {
            to = v == "1";
        } else {
            notUnderstood(name, v, to ? "using 1" : "using 0");
        }
    }

    relay::Environment out;

private:
    const EnvLookup& env_;
};

std::string using_(std::int64_t n) { return "using " + std::to_string(n); }

}  // namespace

relay::Environment readEnvironment(const EnvLookup& env) {
    Reader r(env);
    relay::Environment& e = r.out;

    std::int64_t loops = 0;
    constexpr std::string_view kThreads = "ZJO_RELAY_TURN_THREADS";
    r.positive(kThreads, loops, "using one event loop per processor");
    if (loops > relay::kMaxLoops) {
        r.notUnderstood(kThreads, r.get(kThreads), using_(relay::kMaxLoops) + ", the most");
        loops = relay::kMaxLoops;
    }
    e.loops = static_cast<unsigned>(loops);

    if (const std::string level = r.get("ZJO_RELAY_TURN_LOG"); !level.empty()) {
        e.turnLog = log::levelOf(level);
        if (!e.turnLog) {
            e.turnLog = log::Level::Error;
            r.notUnderstood("ZJO_RELAY_TURN_LOG", level, "using error (levels: error, warn, info, debug, trace)");
        }
    }
    e.metricsAt = r.get("ZJO_RELAY_METRICS");
    e.logFile = r.get("ZJO_RELAY_LOG_FILE");

    const turn::net::TcpSettings tcp;
    r.positive("ZJO_RELAY_TCP_IDLE_MS", e.tcpIdleMs, using_(tcp.idleMs));
    r.positive("ZJO_RELAY_TCP_STALL_MS", e.tcpStallMs, using_(tcp.stallMs));
    r.positive("ZJO_RELAY_TCP_QUEUE_TOTAL", e.tcpQueueTotal, using_(static_cast<std::int64_t>(tcp.totalQueue)));
    r.flag("ZJO_RELAY_UDP_ONE_SOCKET", e.oneUdpSocket);
    r.flag("ZJO_RELAY_IO_URING", e.gatherSockets);
    r.count("ZJO_RELAY_ALLOCATION_QUOTA", e.allocationQuota, 1'000'000,
            using_(turn::kDefaultAllocationQuota) + " (0 for no quota)");
    r.count("ZJO_RELAY_ANSWER_BUDGET", e.answerBudget, 1'000'000,
            using_(turn::kAnswersPerSecond) + " (0 for no budget)");
    // Read by Start, which refuses a list it cannot read.
    e.peerAllow = r.get("ZJO_RELAY_PEER_ALLOW");
    e.peerDeny = r.get("ZJO_RELAY_PEER_DENY");
    e.previousSecret = r.get("ZJO_RELAY_PREVIOUS_SECRET");
    return std::move(e);
}

}  // namespace zjo::config
