// The program's options: read once per process from the command line and
// two environment variables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay/relay.hpp"

namespace zjo::cli {

struct opts {
    std::string secret;
    std::string publicIP;
    std::int64_t port = 3478;
    std::int64_t minPort = 49160;
    std::int64_t maxPort = 49260;
    bool allowPrivate = true;

    // The relay settings these options give; Realm stays empty.
    relay::Config config() const;
    // The option list for the service's command line; never holds the secret.
    std::vector<std::string> args() const;
};

// Reads the arguments (without the program name). On a bad option or a
// request for help it writes its message and usage text to standard error
// and ends the process (status 2, or 0 for help).
opts parse(std::span<const std::string> arguments);

}  // namespace zjo::cli
