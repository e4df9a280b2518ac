// The console's interrupt and terminate notifications, delivered to a queue
// with room for one. The system-specific half lives in posix/ or win32/.
#pragma once

#include "common/error.hpp"

namespace zjo::platform {

enum class ConsoleEvent {
    interrupt,  // Ctrl+C, Ctrl+Break; SIGINT
    terminate,  // console closed, log-off, shutdown; SIGTERM
};

// Starts delivering the notifications to the process-wide queue. A
// notification that finds the queue full is dropped. From this call until the
// process ends, these events no longer end the process by the system's
// default handling.
[[nodiscard]] Status notifyConsoleEvents();

// Blocks until a notification is in the queue and takes it out.
ConsoleEvent waitConsoleEvent();

}  // namespace zjo::platform
