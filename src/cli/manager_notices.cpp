/*
 * Tells the service manager that the relay is ready, alive or stopping. One thread feeds the
 * watchdog; mutex_ guards stopping_, which the destructor sets to end it.
 */
#include "cli/manager_notices.hpp"

#include <chrono>

#include "platform/service_manager.hpp"

namespace zjo::cli {

ManagerNotices::ManagerNotices(const relay::Server& server, std::int64_t quietMs) : server_(server) {
    if (!platform::notifyServiceManager("READY=1")) return;
    if (const std::uint64_t micros = platform::serviceWatchdogMicros(); micros > 0)
        watchdog_ = std::thread([this, micros, quietMs] { feed(micros / 2, quietMs); });
}

ManagerNotices::~ManagerNotices() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, or the feeder could test it, miss the notify and sleep out a whole
        // interval.
        stopping_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    (void)platform::notifyServiceManager("STOPPING=1");
}

void ManagerNotices::feed(std::uint64_t everyMicros, std::int64_t quietMs) {
    // An interval of 1 halves to 0, so the wait is raised to 1.
    const auto every = std::chrono::microseconds(everyMicros > 0 ? everyMicros : 1);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (server_.Health(quietMs).empty()) (void)platform::notifyServiceManager("WATCHDOG=1");
        if (wake_.wait_for(lock, every, [&] { return stopping_; })) return;
    }
}

}  // namespace zjo::cli
