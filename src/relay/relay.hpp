// The relay's start: settings checked and completed, the two listening
// sockets opened, the engine started; Close stops it again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "turn/engine/diag.hpp"

namespace zjo::relay {

// What the relay uses for a setting left at zero (or empty); the options
// start from the same values.
inline constexpr std::int64_t kDefaultPort = 3478;
inline constexpr std::int64_t kDefaultMinPort = 49160;
inline constexpr std::int64_t kDefaultMaxPort = 49260;
inline constexpr std::string_view kDefaultRealm = "zjorvane";

struct Config {
    std::string Secret;
    std::string PublicIP;
    std::int64_t Port = 0;
    std::int64_t MinPort = 0;
    std::int64_t MaxPort = 0;
    std::string Realm;
    bool AllowPrivatePeers = false;
    // The secret before Secret, still accepted while computers move to the
    // new one (ZJO_RELAY_PREVIOUS_SECRET); empty, or equal to Secret: none.
    std::string PreviousSecret;
};

class RunningRelay;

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
[[nodiscard]] Result<Server> Start(Config config, std::shared_ptr<turn::diag::Channel> diagnostics);

// This machine's address on its outgoing IPv4 interface, or "" when it has none.
std::string GuessPublicIP();

}  // namespace zjo::relay
