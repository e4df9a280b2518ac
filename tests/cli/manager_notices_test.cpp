#include "cli/manager_notices.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/arguments.hpp"
#include "support/relay_support.hpp"

namespace zjo::cli {
namespace {

using namespace std::chrono_literals;

// The service manager's end: a datagram socket named in NOTIFY_SOCKET.
class NotifySocket {
public:
    NotifySocket()
        : path_((std::filesystem::temp_directory_path() / ("zjo_notify_" + std::to_string(::getpid()))).string()) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        platform::setEnvironmentVariable("NOTIFY_SOCKET", path_);
    }
    ~NotifySocket() {
        platform::setEnvironmentVariable("NOTIFY_SOCKET", "");
        platform::setEnvironmentVariable("WATCHDOG_USEC", "");
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

    // The next notice, or nothing within the time.
    std::optional<std::string> next(std::chrono::milliseconds within) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
        char buf[256];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
    // Waits for this notice, passing over others.
    bool waitFor(const std::string& want, std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const auto got = next(left);
            if (got == want) return true;
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Ready once started, the watchdog fed while the loops turn and not while
// one hangs, fed again once it turns, stopping at the end.
TEST(ManagerNotices, WatchdogFedOnlyWhileEveryLoopTurns) {
    NEED_NETNS();
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    ASSERT_TRUE(platform::setEnvironmentVariable("WATCHDOG_USEC", "200000"));  // fed every 100 ms
    relay::Config config = test::relayConfig();
    config.Env.loops = 2;
    auto server = relay::Start(config);
    ASSERT_TRUE(server.has_value()) << server.error().text;
    {
        constexpr std::int64_t kQuietMs = 3'000;
        const ManagerNotices notices(*server, kQuietMs);
        EXPECT_EQ(manager.next(2s), "READY=1");
        EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 2s));

        const auto release = server->HangLoop(1);
        // The notices stop within kQuietMs and a second of the hang: a
        // silence far longer than the interval comes, and lasts.
        const auto until = std::chrono::steady_clock::now() + 10s;
        bool silent = false;
        while (!silent && std::chrono::steady_clock::now() < until) silent = !manager.next(1500ms).has_value();
        EXPECT_TRUE(silent) << "the watchdog was still fed with a loop hung";
        EXPECT_EQ(manager.next(1s), std::nullopt);
        EXPECT_NE(server->Health(kQuietMs), "");

        release();
        EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 3s));
    }
    EXPECT_TRUE(manager.waitFor("STOPPING=1", 2s));
    EXPECT_TRUE(server->Close().has_value());
}

// Without NOTIFY_SOCKET nothing is sent and nothing runs.
TEST(ManagerNotices, NothingWithoutAManager) {
    NEED_NETNS();
    ASSERT_TRUE(platform::setEnvironmentVariable("NOTIFY_SOCKET", ""));
    auto server = relay::Start(test::relayConfig());
    ASSERT_TRUE(server.has_value()) << server.error().text;
    { const ManagerNotices notices(*server); }
    EXPECT_TRUE(server->Close().has_value());
}

}  // namespace
}  // namespace zjo::cli
