#include "platform/service_manager.hpp"

namespace zjo::platform {

// The service control manager has no such notices: the service's status
// reports say it runs (service/service_host).
bool notifyServiceManager(const std::string&) { return false; }

std::uint64_t serviceWatchdogMicros() { return 0; }

}  // namespace zjo::platform
