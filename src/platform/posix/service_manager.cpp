#include "platform/service_manager.hpp"

#include <systemd/sd-daemon.h>

namespace zjo::platform {

bool notifyServiceManager(const std::string& state) { return sd_notify(0, state.c_str()) > 0; }

std::uint64_t serviceWatchdogMicros() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
    return usec;
}

}  // namespace zjo::platform
