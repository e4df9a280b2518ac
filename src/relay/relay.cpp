// Placeholder until the engine lands: the settings checks only.
#include "relay/relay.hpp"

namespace zjo::relay {

class Instance {};

Server::Server(std::unique_ptr<Instance> t) : t_(std::move(t)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() { (void)Close(); }
Status Server::Close() {
    t_.reset();
    return {};
}

Result<Server> Start(Config config) {
    if (config.Secret.empty()) return fail("a shared secret is required");
    return fail("relay engine not built yet");
}

std::string GuessPublicIP() { return ""; }

}  // namespace zjo::relay
