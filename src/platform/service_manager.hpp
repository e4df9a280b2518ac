// Notices to the system's service manager (systemd's readiness and watchdog
// protocol), sent only when the manager asked for them (NOTIFY_SOCKET in the
// environment); where there is no such manager (Windows) nothing is sent.
#pragma once

#include <cstdint>
#include <string>

namespace zjo::platform {

// Sends one notice, "READY=1", "WATCHDOG=1" or "STOPPING=1"; false when none
// is asked for or it could not be sent.
bool notifyServiceManager(const std::string& state);

// The watchdog interval the manager asked of this process (WATCHDOG_USEC),
// in microseconds; 0 when it asked for none.
std::uint64_t serviceWatchdogMicros();

}  // namespace zjo::platform
