// The console's control events into a one-place queue. Windows calls the
// handler on a thread of its own for each event. Ctrl+C and Ctrl+Break are
// handled at once; for a closed window, a log-off or a shutdown the process
// ends as soon as the handler returns, so the handler never returns: the
// main thread closes the relay meanwhile and the process ends when main
// returns.
#include <windows.h>

#include <atomic>

#include "platform/console_events.hpp"
#include "platform/win32/text.hpp"

namespace zjo::platform {
namespace {

HANDLE gReady = nullptr;
std::atomic<bool> gFull{false};
std::atomic<int> gKind{0};
std::atomic<bool> gInstalled{false};

void deliver(ConsoleEvent kind) {
    bool empty = false;
    if (!gFull.compare_exchange_strong(empty, true)) return;  // queue full: dropped
    gKind.store(static_cast<int>(kind));
    ReleaseSemaphore(gReady, 1, nullptr);
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            deliver(ConsoleEvent::interrupt);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            deliver(ConsoleEvent::terminate);
            for (;;) Sleep(INFINITE);
        default:
            return FALSE;
    }
}

Error failed(const char* what) { return wrap(what, win32::lastError()); }

}  // namespace

Status notifyConsoleEvents() {
    if (gInstalled.exchange(true)) return {};
    gReady = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    if (gReady == nullptr) return std::unexpected(failed("console notifications"));
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return std::unexpected(failed("console notifications"));
    return {};
}

ConsoleEvent waitConsoleEvent() {
    WaitForSingleObject(gReady, INFINITE);
    const auto kind = static_cast<ConsoleEvent>(gKind.load());
    gFull.store(false);
    return kind;
}

}  // namespace zjo::platform
