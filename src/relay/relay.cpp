/*
 * Brings a relay up from its settings and hands it out as a Server. Start runs in a fixed order:
 * settings are checked and completed into a Plan, RunningRelay is built from the plan and then
 * started, and only then are the listening lines logged and the Server returned, so a failure at
 * any step leaves the caller an error and no Server. CheckConfig shares checkInPlace with Start,
 * which keeps their verdicts on the basic settings the same. The Server forwards its calls to the
 * RunningRelay it owns.
 */
#include "relay/relay.hpp"

#include <algorithm>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "common/log.hpp"
#include "common/log_channel.hpp"
#include "common/quote.hpp"
#include "metrics/listener.hpp"
#include "relay/peer_policy.hpp"
#include "relay/running_relay.hpp"
#include "turn/net/listen.hpp"

namespace zjo::relay {
namespace {

// For the TCP limits zero means "not set" and leaves the value Running starts with. The quota and
// the budget are optionals instead, because there 0 is a setting of its own: it turns them off.
Running runningFrom(const Environment& e) {
    Running r;
    // Both sources are capped: 300 asked for gives 256, and so would a machine with 300 usable
    // processors.
    r.loops = e.loops > 0 ? std::min(e.loops, kMaxLoops) : std::min(turn::net::usableProcessors(), kMaxLoops);
    r.oneUdpSocket = !turn::net::canShareUdpPort() || e.oneUdpSocket;
    if (e.tcpIdleMs > 0) r.tcp.idleMs = e.tcpIdleMs;
    if (e.tcpStallMs > 0) r.tcp.stallMs = e.tcpStallMs;
    if (e.tcpQueueTotal > 0) r.tcp.totalQueue = static_cast<std::size_t>(e.tcpQueueTotal);
    if (e.allocationQuota) r.allocationQuota = *e.allocationQuota;
    if (e.answerBudget) r.answersPerSecond = *e.answerBudget;
    return r;
}

// A list of peer ranges as its variable gave it; none when it is empty.
Result<std::vector<PeerRange>> peerRangesFrom(std::string_view variable, const std::string& list) {
    // parsePeerRanges refuses an empty list as an empty entry, so a variable that isn't set must
    // be caught here.
    if (list.empty()) return std::vector<PeerRange>{};
    auto ranges = parsePeerRanges(list);
    if (!ranges) return std::unexpected(wrap(variable, ranges.error()));
    return ranges;
}

}  // namespace

// The constructor, moves and destructor are defined here because the header only declares
// RunningRelay, and unique_ptr needs the complete type to delete it.
Server::Server(std::unique_ptr<RunningRelay> relay) : relay_(std::move(relay)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
// A moved-from Server holds no relay, so Close returns at once; a failure to close has nobody to
// go to here and is dropped. Callers who want the error call Close themselves.
Server::~Server() { (void)Close(); }

// relay_ stays set after closing, so a second Close, QuietMs and Health still reach the
// RunningRelay and rely on it to answer once closed.
Status Server::Close() {
    if (!relay_) return {};
    return relay_->close();
}

std::int64_t Server::QuietMs() const { return relay_ ? relay_->quietMs() : 0; }

std::string Server::Health(std::int64_t quietMs) const {
    return relay_ ? relay_->health(quietMs) : "the relay is not listening";
}

std::function<void()> Server::HangLoop(std::size_t loop) { return relay_->hang(loop); }

namespace {

// CheckConfig's work, done in place; the public IP as parsed, in its IPv4 form.
Result<IpAddress> checkInPlace(Config& config) {
    if (config.Secret.empty()) return fail("a shared secret is required");
    const auto publicIp = parseIp(config.PublicIP);
    if (!publicIp) return fail("public IP " + quote(config.PublicIP) + " isn't a valid IP address");
    // Relayed ports are IPv4 sockets: an address without an IPv4 form could
    // be advertised but never reached.
    if (!publicIp->canonical().is4()) return fail("public IP " + quote(config.PublicIP) + " isn't an IPv4 address");
    if (config.Port == 0) config.Port = kDefaultPort;
    // MinPort decides for the pair: with MinPort 0 a MaxPort of 50000 is replaced too, and the
    // range is 49160-49260. With MinPort 50000 and MaxPort 0 nothing is filled in, and the order
    // check below refuses it.
    if (config.MinPort == 0) {
        config.MinPort = kDefaultMinPort;
        config.MaxPort = kDefaultMaxPort;
    }
    // Equal ports pass, as a range of one port. With the order settled, the next check needs only
    // the lower bound of one and the upper bound of the other.
    if (config.MinPort > config.MaxPort) return fail("max port must be above min port");
    // The chooser holds 16-bit ports; a range outside them has no meaning.
    if (config.MinPort < 1 || config.MaxPort > 65535) return fail("relayed ports must lie within 1-65535");
    // Ports outside 0-65535 are refused as the bind refuses them.
    if (config.Port < 0 || config.Port > 65535)
        return fail("listen UDP 0.0.0.0:" + std::to_string(config.Port) + ": invalid port");
    if (config.Realm.empty()) config.Realm = kDefaultRealm;
    // An IPv4-mapped public IP is the IPv4 address it carries.
    config.PublicIP = publicIp->toString();
    return publicIp->canonical();
}

}  // namespace

Result<Config> CheckConfig(Config config) {
    ZJO_TRY(checkInPlace(config));
    return config;
}

namespace {

// The settings checked and completed; an unusable metrics address is
// refused here, before any socket opens.
Result<Plan> completeConfig(Config given, std::shared_ptr<log::Channel> diagnostics) {
    // The channel must not be null here; Start puts standard error in place of a null one first.
    if (given.Env.turnLog) diagnostics->setLevel(*given.Env.turnLog);
    Config checked = std::move(given);
    ZJO_TRY_ASSIGN(const IpAddress publicIp, checkInPlace(checked));
    if (!checked.Env.metricsAt.empty()) {
        ZJO_TRY(metrics::CheckAddress(checked.Env.metricsAt));
    }
    ZJO_TRY_ASSIGN(auto allow, peerRangesFrom("ZJO_RELAY_PEER_ALLOW", checked.Env.peerAllow));
    ZJO_TRY_ASSIGN(auto deny, peerRangesFrom("ZJO_RELAY_PEER_DENY", checked.Env.peerDeny));
    // Must be taken before the next statement moves checked into the plan.
    Running env = runningFrom(checked.Env);
    return Plan{std::move(checked), publicIp, env, std::move(diagnostics), {std::move(allow), std::move(deny)}};
}

}  // namespace

Result<Server> Start(Config config) { return Start(std::move(config), log::Channel::standardError()); }

// True also when no log file is asked for: false means only that one was asked for and couldn't be
// opened.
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
    // An optional holding 0 is still set, so it shows as "allocation quota off", while an unset
    // one adds no field.
    if (e.allocationQuota) add("allocation quota " + (*e.allocationQuota ? std::to_string(*e.allocationQuota) : "off"));
    if (e.answerBudget) add("answer budget " + (*e.answerBudget ? std::to_string(*e.answerBudget) + "/s" : "off"));
    // The ranges as the relay reads them, blank-separated: commas part the fields.
    const auto ranges = [](const std::string& list) {
        const auto parsed = parsePeerRanges(list);
        // Start refuses an unreadable list before it writes this line, so the quoted text can only
        // show when AdditionsLine is called on unchecked settings.
        if (!parsed) return quote(list);
        std::string out;
        for (const auto& r : *parsed) out.append(out.empty() ? "" : " ").append(r.toString());
        return out;
    };
    if (!e.peerAllow.empty()) add("peers allowed " + ranges(e.peerAllow));
    if (!e.peerDeny.empty()) add("peers denied " + ranges(e.peerDeny));
    // Tells only that there is a previous secret; its text must stay out of the log.
    if (!e.previousSecret.empty()) add("previous secret accepted");
    if (fields.empty()) return "";
    return "relay additions: " + fields;
}

Result<Server> Start(Config given, std::shared_ptr<log::Channel> diagnostics) {
    if (!diagnostics) diagnostics = log::Channel::standardError();
    // Written before the settings are checked, so the operator sees them even when Start then
    // fails, and before given is moved away.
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

// The result is the address the system would send from, so behind a NAT it is the machine's
// private address, not the one the outside sees.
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
