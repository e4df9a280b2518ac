// The service host with a real relay behind the fake Windows layer: where
// its lines go, and what a hung event loop does to it.
#include "service/service_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "common/log.hpp"
#include "common/log_channel.hpp"
#include "platform/fake/fake_windows_api.hpp"
#include "support/loopback.hpp"
#include "support/relay_support.hpp"

namespace zjo::service {
namespace {

using namespace std::chrono_literals;
using platform::FakeWindowsApi;
using platform::kControlStop;
using platform::kRunning;

config::opts relayOptions() {
    config::opts o;
    o.secret = test::kSecret;
    o.publicIP = "198.18.0.1";
    o.port = test::kRelayPort;
    o.minPort = test::kFirstRelayed;
    o.maxPort = test::kLastRelayed;
    return o;
}

bool anyContains(const std::vector<std::string>& texts, std::string_view part) {
    for (const auto& t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

// The service has no standard error: with ZJO_RELAY_LOG_FILE its allocation
// records and its own lines reach the file, while its lines still reach the
// event log.
TEST(ServiceLogFile, RecordsReachTheFile) {
    NEED_NETNS();
    const auto path = std::filesystem::temp_directory_path() / "zjo_service_log_test.log";
    std::filesystem::remove(path);
    FakeWindowsApi api;
    config::opts o = relayOptions();
    o.env.logFile = path.string();
    o.env.turnLog = log::Level::Info;
    bool allocated = false;
    api.serviceManagerScript = [&](FakeWindowsApi& sm) {
        ASSERT_TRUE(sm.waitForState(kRunning));
        test::UdpClient client(test::kRelayPort);
        test::TurnSession session(client, test::kSecret);
        allocated = session.allocate().has_value() && session.refresh(0);
        sm.sendControl(kControlStop);
    };
    runService(api, o);
    log::resetSink();
    log::stopCopyingStandardError();
    log::Channel::standardError()->setLevel(log::Level::Error);
    EXPECT_TRUE(allocated);

    std::ifstream in(path, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    in.close();
    std::filesystem::remove(path);
    const std::string text = file.str();
    EXPECT_NE(text.find(" relay listening on 0.0.0.0:3478 (UDP+TCP)"), std::string::npos) << text;
    EXPECT_NE(text.find(" relay additions: log file "), std::string::npos) << text;
    EXPECT_NE(text.find("turn INFO: "), std::string::npos) << text;
    EXPECT_NE(text.find(" allocation made: client 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(" allocation ended: client 127.0.0.1:"), std::string::npos) << text;
    EXPECT_TRUE(anyContains(api.eventTexts(), " relay listening on 0.0.0.0:3478"));
}

// A loop that stops turning ends the service after the time the watch
// allows, with one line in the event log; loops that turn never do.
TEST(ServiceLoopWatch, HungLoopEndsTheService) {
    NEED_NETNS();
    FakeWindowsApi api;
    std::shared_ptr<relay::Server> server;
    const RelayStarter start = [&](relay::Config c) -> Result<RelayCloser> {
        c.Env.loops = 2;
        auto s = relay::Start(std::move(c));
        if (!s) return std::unexpected(s.error());
        server = std::make_shared<relay::Server>(std::move(*s));
        return RelayCloser([s = server] { return s->Close(); }, [s = server] { return s->QuietMs(); });
    };
    std::promise<int> ended;
    auto endedStatus = ended.get_future();
    LoopWatch watch;
    watch.hungAfterMs = 3'000;
    watch.every = 100ms;
    watch.end = [&](int status) { ended.set_value(status); };
    bool endedWhileTurning = true;
    api.serviceManagerScript = [&](FakeWindowsApi& sm) {
        ASSERT_TRUE(sm.waitForState(kRunning));
        // Longer than the watch allows, with every loop turning.
        endedWhileTurning = endedStatus.wait_for(4s) == std::future_status::ready;
        server->HangLoop(1);
        (void)endedStatus.wait_for(15s);
        sm.sendControl(kControlStop);  // the relay's Close lets the hung loop go
    };
    runService(api, relayOptions(), start, watch);
    log::resetSink();
    EXPECT_FALSE(endedWhileTurning);
    ASSERT_EQ(endedStatus.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(endedStatus.get(), 1);
    EXPECT_TRUE(anyContains(api.eventTexts(), " relay: an event loop has not turned for "));
    EXPECT_TRUE(anyContains(api.eventTexts(), " s; the service ends so that the service manager starts it again\n"));
}

}  // namespace
}  // namespace zjo::service
