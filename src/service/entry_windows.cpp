// The service host on Windows: the portable logic over the real Windows layer.
#include <iostream>

#include "service/entry.hpp"

#include "platform/arguments.hpp"
#include "relay/relay.hpp"
#include "service/install.hpp"
#include "service/is_service.hpp"
#include "service/service_host.hpp"

namespace zjo::service {

bool isService() { return isService(platform::win32Api()); }

int serviceStart(std::span<const std::string> arguments) {
    const auto env = [](std::string_view name) { return platform::environmentVariable(std::string(name)); };
    return serviceStartFrom(platform::win32Api(), arguments, env, [] { return relay::GuessPublicIP(); });
}

Status install(const config::opts& o) { return install(platform::win32Api(), o, std::cout); }

Status uninstall() { return uninstall(platform::win32Api()); }

}  // namespace zjo::service
