// The program's options: read once per process from the command line and
// the environment variables of the secret (or its file) and the public
// address; the relay's own ZJO_RELAY_ settings beside them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/environment.hpp"
#include "relay/relay.hpp"

namespace zjo::config {

struct opts {
    std::string secret;
    std::string publicIP;
    std::int64_t port = relay::kDefaultPort;
    std::int64_t minPort = relay::kDefaultMinPort;
    std::int64_t maxPort = relay::kDefaultMaxPort;
    bool allowPrivate = true;
    // The ZJO_RELAY_ settings, read with the options.
    relay::Environment env;

    // The relay settings these options give, the environment's with them;
    // Realm stays empty.
    relay::Config config() const;
    // The option list for the service's command line; never holds the secret.
    std::vector<std::string> args() const;

    friend bool operator==(const opts&, const opts&) = default;
};

// Reads the arguments (without the program name). On a bad option or a
// request for help it writes its message and usage text to standard error
// and ends the process (status 2, or 0 for help). Arguments left over are
// ignored, with a line on standard error that says so.
opts parse(std::span<const std::string> arguments);

// How the reading ended when it gives no options: the exit status and what
// goes to standard error.
struct ParseEnd {
    int status = 0;
    std::string output;
};

// The public address to use when none was given ("" when none is known).
using IpGuess = std::function<std::string()>;

// parse without the process around it: the environment and the guess of the
// public address come in, the end of the process goes out as a value.
std::expected<opts, ParseEnd> parseArgs(std::span<const std::string> arguments, const EnvLookup& env,
                                        const IpGuess& guess);

// The line parse writes when arguments are left over after the options, ""
// when none are: what is ignored, quoted, and how to write it instead (a
// boolean's value after "=", options before other words).
std::string leftoverNotice(std::span<const std::string> arguments);

// The usage text; publicIPDefault is the value ZJO_RELAY_PUBLIC_IP gave.
std::string usageText(std::string_view publicIPDefault);

}  // namespace zjo::config
