// The relay's start: settings checked and completed, the two listening
// sockets opened, the engine started; Close stops it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log_channel.hpp"

namespace zjo::relay {

// What the relay uses for a setting left at zero (or empty); the options
// start from the same values.
inline constexpr std::int64_t kDefaultPort = 3478;
inline constexpr std::int64_t kDefaultMinPort = 49160;
inline constexpr std::int64_t kDefaultMaxPort = 49260;
inline constexpr std::string_view kDefaultRealm = "zjorvane";

// The most event loops the relay runs.
inline constexpr unsigned kMaxLoops = 256;

// The relay's own settings beyond its options, from the ZJO_RELAY_ variables
// (config::readEnvironment reads them; Start reads no environment itself).
struct Environment {
    // ZJO_RELAY_TURN_THREADS: event loops, at most kMaxLoops; 0 for one per
    // processor this process may use.
    unsigned loops = 0;
    // ZJO_RELAY_TURN_LOG: the engines' diagnostic level, when it is set.
    std::optional<log::Level> turnLog;
    // ZJO_RELAY_METRICS: the operator's listener address; "" for none.
    std::string metricsAt;
    // ZJO_RELAY_LOG_FILE: where every line of standard error goes as well;
    // "" for nowhere. The console run and the service open it, not Start.
    std::string logFile;
    // ZJO_RELAY_TCP_IDLE_MS, _STALL_MS and _QUEUE_TOTAL: the TCP connections'
    // limits, which tests shorten; 0 keeps the relay's own.
    std::int64_t tcpIdleMs = 0;
    std::int64_t tcpStallMs = 0;
    std::int64_t tcpQueueTotal = 0;
    // ZJO_RELAY_UDP_ONE_SOCKET=1: several loops read the UDP port through one
    // socket, as Windows serves it (where the system cannot share a port
    // between sockets, they always do).
    bool oneUdpSocket = false;
    // ZJO_RELAY_IO_URING=0: a loop's datagrams for many sockets leave socket
    // by socket, not in one system call where the system offers one.
    bool gatherSockets = true;
    // ZJO_RELAY_ALLOCATION_QUOTA: allocations one username may hold at once
    // over the whole relay, 0 for no quota; unset: the relay's own (16).
    std::optional<std::uint32_t> allocationQuota;
    // ZJO_RELAY_ANSWER_BUDGET: unauthenticated answers a second to one source
    // address over UDP, after a burst of five times as many, 0 for no
    // budget; unset: the relay's own (50).
    std::optional<std::uint32_t> answerBudget;
    // ZJO_RELAY_PEER_ALLOW and ZJO_RELAY_PEER_DENY as given: lists of peer
    // ranges over the fixed filter (relay/peer_policy.hpp). Start refuses a
    // list it cannot read: a mistyped range must not widen who is reached.
    std::string peerAllow, peerDeny;
    // ZJO_RELAY_PREVIOUS_SECRET: the secret before Secret, still accepted
    // while computers move to the new one; "" (or Secret itself): none. The
    // service takes it from its protected store when this is empty.
    std::string previousSecret;
    // One line for each value that was not understood: the variable, its
    // value and what is used instead. Start writes them.
    std::vector<std::string> notUnderstood;

    friend bool operator==(const Environment&, const Environment&) = default;
};

struct Config {
    std::string Secret;
    std::string PublicIP;
    std::int64_t Port = 0;
    std::int64_t MinPort = 0;
    std::int64_t MaxPort = 0;
    std::string Realm;
    bool AllowPrivatePeers = false;
    Environment Env;
};

class RunningRelay;

// Longer than this without a turn of some event loop, the relay is not
// healthy: five of the loops' one-second timers missed.
inline constexpr std::int64_t kHealthyQuietMs = 5'000;

// A running relay, owned by whoever called Start until it calls Close.
class Server {
public:
    explicit Server(std::unique_ptr<RunningRelay> relay);
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Stops the relay: listening sockets first, then every allocation, then
    // the engine's threads, which Close waits for. After it returns no handler
    // runs and no socket of the relay is open. Idempotent; the error names
    // each socket that failed to close.
    Status Close();

    // How long ago, in milliseconds, the event loop that has been quiet the
    // longest last turned (ran its one-second timer): about a second at most
    // while every loop runs its handlers; 0 once closed.
    std::int64_t QuietMs() const;
    // "" while the relay serves: every loop turned within quietMs and the
    // listening sockets are open; else the reason, one line.
    std::string Health(std::int64_t quietMs = kHealthyQuietMs) const;

    // For tests: the loop stops turning (a handler on it waits) until the
    // function returned is called; Close calls it first.
    std::function<void()> HangLoop(std::size_t loop);

private:
    std::unique_ptr<RunningRelay> relay_;
};

// The settings as Start uses them: checked (secret, public IP, ports and
// their order) and completed with their defaults, the public IP in canonical
// text. Start fails with exactly these errors; install asks before it
// changes anything.
[[nodiscard]] Result<Config> CheckConfig(Config config);

// The engines' diagnostic lines go to standard error, or to the channel given.
[[nodiscard]] Result<Server> Start(Config config);
[[nodiscard]] Result<Server> Start(Config config, std::shared_ptr<log::Channel> diagnostics);

// Sends every line of standard error to env.logFile as well, when it is set
// (10 MiB a file; PATH.1 to PATH.5 keep the five before). When the file
// cannot be opened the relay runs without it and a line says why; false
// then, and the caller clears the setting so that the additions line does
// not name it. For the whole process: the console run and the service call
// it once, before Start.
bool OpenLogFile(const Environment& env);

// The line Start writes after its own when any of the relay's additions is
// on, "relay additions: metrics on ADDRESS, log file PATH, log level LEVEL,
// threads N, allocation quota N|off, answer budget N/s|off, peers allowed
// RANGE..., peers denied RANGE..., previous secret accepted" with the fields
// of those that are set; "" when none is.
std::string AdditionsLine(const Environment& env);

// This machine's address on its outgoing IPv4 interface, or "" when it has none.
std::string GuessPublicIP();

}  // namespace zjo::relay
