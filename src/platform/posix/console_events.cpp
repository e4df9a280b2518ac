// SIGINT and SIGTERM into a one-place queue. The handler is process-wide, so
// whichever thread the signal lands on (the relay's own threads included)
// only posts to a semaphore; the handler stays in place until the process
// ends, so a second signal while the relay closes is simply dropped.
#include "platform/console_events.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <semaphore.h>
#include <system_error>

namespace zjo::platform {
namespace {

sem_t gReady;
std::atomic<bool> gFull{false};
std::atomic<int> gKind{0};
std::atomic<bool> gInstalled{false};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

extern "C" void onSignal(int signo) {
    bool empty = false;
    if (!gFull.compare_exchange_strong(empty, true)) return;  // queue full: dropped
    gKind.store(signo, std::memory_order_relaxed);
    const int saved = errno;
    sem_post(&gReady);
    errno = saved;
}

Error lastError(const char* what) {
    return wrap(what, systemError(std::error_code(errno, std::generic_category())));
}

}  // namespace

Status notifyConsoleEvents() {
    if (gInstalled.exchange(true)) return {};
    if (sem_init(&gReady, 0, 0) != 0) return std::unexpected(lastError("console notifications"));
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signo : {SIGINT, SIGTERM}) {
        if (sigaction(signo, &sa, nullptr) != 0) return std::unexpected(lastError("console notifications"));
    }
    // A signal mask inherited from the parent must not hold them back.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return {};
}

ConsoleEvent waitConsoleEvent() {
    while (sem_wait(&gReady) != 0 && errno == EINTR) {
    }
    const int signo = gKind.load(std::memory_order_relaxed);
    gFull.store(false);
    return signo == SIGTERM ? ConsoleEvent::terminate : ConsoleEvent::interrupt;
}

}  // namespace zjo::platform
