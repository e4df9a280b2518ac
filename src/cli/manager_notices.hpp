// The console run under a service manager that asked for notices (systemd
// with Type=notify): ready once the relay runs, a watchdog fed only while
// every event loop keeps turning, so that a relay that hangs is restarted,
// and stopping when it stops. Where nothing asked for them, nothing is sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "relay/relay.hpp"

namespace zjo::cli {

class ManagerNotices {
public:
    // Sends READY=1; with a watchdog asked for, WATCHDOG=1 every half of its
    // interval while the relay's Health(quietMs) is good. The server outlives it.
    explicit ManagerNotices(const relay::Server& server, std::int64_t quietMs = relay::kHealthyQuietMs);
    // Sends STOPPING=1 and ends the watchdog's thread.
    ~ManagerNotices();
    ManagerNotices(const ManagerNotices&) = delete;
    ManagerNotices& operator=(const ManagerNotices&) = delete;

private:
    void feed(std::uint64_t everyMicros, std::int64_t quietMs);

    const relay::Server& server_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread watchdog_;
};

}  // namespace zjo::cli
