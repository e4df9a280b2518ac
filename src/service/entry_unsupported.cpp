// The service host where there is no Windows service manager: never started
// as a service, and install/uninstall refuse with the reason.
#include "service/entry.hpp"

namespace zjo::service {

bool isService() { return false; }

// isService is always false here, so main never comes this way.
int serviceStart(std::span<const std::string>) { return 0; }

Status install(const config::opts&) {
    return fail("install needs the Windows service manager, which this system does not have");
}

Status uninstall() {
    return fail("uninstall needs the Windows service manager, which this system does not have");
}

}  // namespace zjo::service
