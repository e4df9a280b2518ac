// Service mode against the in-memory Windows layer: the handler's status
// sequence, the translation of its reports, the dispatcher's queues and
// failures, the event-log writer and the stored secret at start.
#include "service/service_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "platform/fake/fake_windows_api.hpp"

namespace {

using namespace zjo;
using namespace zjo::service;
using namespace zjo::platform;
using platform::ServiceStatus;

std::string show(const StatusReport& r) {
    return "report " + std::to_string(r.state) + "/" + std::to_string(r.accepts) + "/" + std::to_string(r.checkPoint) +
           "/" + std::to_string(r.waitHint);
}

// Everything the handler does, in order: its reports, the relay's start and close.
struct Journal {
    std::mutex m;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard lock(m);
        lines.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return lines;
    }
};

// A relay that starts (or fails with the given text) without any socket.
RelayStarter fakeRelay(Journal& j, std::string failure = "", relay::Config* seen = nullptr) {
    return [&j, failure, seen](relay::Config c) -> Result<RelayCloser> {
        j.add("start");
        if (seen != nullptr) *seen = c;
        if (!failure.empty()) return fail(failure);
        return RelayCloser([&j] {
            j.add("close");
            return Status{};
        });
    };
}

// The handler's queues played by a script: requests handed out in order.
struct ScriptedQueues final : RequestQueue, StatusQueue {
    Journal& j;
    std::deque<ControlRequest> requests;
    explicit ScriptedQueues(Journal& journal, std::deque<ControlRequest> r) : j(journal), requests(std::move(r)) {}
    ControlRequest take() override {
        if (requests.empty()) {
            ADD_FAILURE() << "Execute asked for a request after the last";
            return {kControlStop};
        }
        ControlRequest r = requests.front();
        requests.pop_front();
        j.add("take " + std::to_string(r.code));
        return r;
    }
    void put(const StatusReport& r) override { j.add(show(r)); }
};

// Log lines while alive, without their date and time.
struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    LogCapture() {
        log::setSink([this](std::string_view line) {
            std::lock_guard lock(m);
            lines.emplace_back(line.substr(20));
        });
    }
    ~LogCapture() { log::resetSink(); }
};

ControlRequest request(std::uint32_t code, StatusReport current = {kRunning, kAcceptStopShutdown, 0, 0}) {
    return {code, 0, 0, current, 0};
}

TEST(Execute, StatusSequence) {
    struct Case {
        const char* name;
        std::deque<ControlRequest> requests;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"stop", {request(kControlStop)},
         {"report 2/0/0/0", "start", "report 4/5/0/0", "take 1", "report 3/0/0/0", "close"}},
        {"shutdown", {request(kControlShutdown)},
         {"report 2/0/0/0", "start", "report 4/5/0/0", "take 5", "report 3/0/0/0", "close"}},
        // Interrogate reports the request's current status unchanged, whatever it holds.
        {"interrogate",
         {request(kControlInterrogate), request(kControlInterrogate, {7, 0x1FF, 3, 9}), request(kControlStop)},
         {"report 2/0/0/0", "start", "report 4/5/0/0", "take 4", "report 4/5/0/0", "take 4", "report 7/511/3/9",
          "take 1", "report 3/0/0/0", "close"}},
        // Pause, continue, parameter change, a user control: no effect, no report.
        {"ignored controls", {request(2), request(3), request(6), request(0x80), request(kControlStop)},
         {"report 2/0/0/0", "start", "report 4/5/0/0", "take 2", "take 3", "take 6", "take 128", "take 1",
          "report 3/0/0/0", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        ScriptedQueues q(j, c.requests);
        handler h{config::opts{}, fakeRelay(j)};
        h.o.secret = "s";
        const ExitPair exit = h.Execute({"ZJOrvaneRelay", "ignored", "parameters"}, q, q);
        EXPECT_EQ(exit, (ExitPair{false, 0}));
        EXPECT_EQ(j.get(), c.expected);
        EXPECT_TRUE(q.requests.empty());
    }
}

TEST(Execute, StartsWithTheOptionsConfig) {
    Journal j;
    ScriptedQueues q(j, {request(kControlStop)});
    relay::Config seen;
    config::opts o;
    o.secret = "shh";
    o.publicIP = "192.0.2.10";
    o.port = 5000;
    o.minPort = 50000;
    o.maxPort = 50010;
    o.allowPrivate = false;
    handler h{o, fakeRelay(j, "", &seen)};
    (void)h.Execute({}, q, q);
    EXPECT_EQ(seen.Secret, "shh");
    EXPECT_EQ(seen.PublicIP, "192.0.2.10");
    EXPECT_EQ(seen.Port, 5000);
    EXPECT_EQ(seen.MinPort, 50000);
    EXPECT_EQ(seen.MaxPort, 50010);
    EXPECT_FALSE(seen.AllowPrivatePeers);
    EXPECT_EQ(seen.Realm, "");
}

TEST(Execute, StartFailureIsOneLogLineAndAServiceSpecificExit) {
    LogCapture logs;
    Journal j;
    ScriptedQueues q(j, {});
    handler h{config::opts{}, fakeRelay(j, "a shared secret is required")};
    EXPECT_EQ(h.Execute({}, q, q), (ExitPair{true, 1}));
    EXPECT_EQ(j.get(), (std::vector<std::string>{"report 2/0/0/0", "start"}));
    EXPECT_EQ(logs.lines, (std::vector<std::string>{"relay: a shared secret is required\n"}));
}

TEST(Execute, RealStartWithoutSecretFailsBeforeAnySocket) {
    LogCapture logs;
    Journal j;
    ScriptedQueues q(j, {});
    handler h{config::opts{}};  // relay::Start itself
    EXPECT_EQ(h.Execute({}, q, q), (ExitPair{true, 1}));
    EXPECT_EQ(logs.lines, (std::vector<std::string>{"relay: a shared secret is required\n"}));
}

TEST(Translate, Table) {
    struct Case {
        const char* name;
        StatusReport report;
        ExitPair exit;
        ServiceStatus expected;
    };
    const Case cases[] = {
        {"start pending", {2, 0, 0, 0}, {true, 0}, {0x10, 2, 0, 0, 0, 0, 0}},
        {"running", {4, 5, 0, 0}, {true, 0}, {0x10, 4, 5, 0, 0, 0, 0}},
        {"check point and wait hint pass through", {3, 0, 7, 3000}, {false, 0}, {0x10, 3, 0, 0, 0, 7, 3000}},
        {"accepted controls above 0x100 dropped", {4, 0xFFFFFFFF, 0, 0}, {true, 0}, {0x10, 4, 0x1FF, 0, 0, 0, 0}},
        {"service-specific exit", {1, 0, 0, 0}, {true, 1}, {0x10, 1, 0, 1066, 1, 0, 0}},
        {"failed report's code", {1, 0, 0, 0}, {true, 1064}, {0x10, 1, 0, 1066, 1064, 0, 0}},
        {"win32 exit code", {1, 0, 0, 0}, {false, 5}, {0x10, 1, 0, 5, 0, 0, 0}},
        {"zero exit code is 0 and 0", {1, 0, 0, 0}, {false, 0}, {0x10, 1, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translate(c.report, c.exit), c.expected);
    }
}

// The dispatcher with the fake service manager: the statuses it sets, in order.
class Dispatcher : public ::testing::Test {
protected:
    FakeWindowsApi api;
    Journal j;
    LogCapture logs;

    std::vector<std::uint32_t> states() {
        std::vector<std::uint32_t> out;
        for (const auto& s : api.statuses()) out.push_back(s.currentState);
        return out;
    }
    void runWith(config::opts o, std::string failure = "") { runService(api, o, fakeRelay(j, std::move(failure))); }
    static config::opts withSecret() {
        config::opts o;
        o.secret = "s";
        return o;
    }
};

TEST_F(Dispatcher, StopWhileRunning) {
    std::vector<std::uint32_t> controlResults;
    api.serviceManagerScript = [&](FakeWindowsApi& sm) {
        ASSERT_TRUE(sm.waitForState(kRunning));
        controlResults.push_back(sm.sendControl(kControlInterrogate));
        controlResults.push_back(sm.sendControl(2));  // pause: ignored
        ASSERT_TRUE(sm.waitForState(kRunning, 2));
        controlResults.push_back(sm.sendControl(kControlStop));
    };
    runWith(withSecret());
    const std::vector<ServiceStatus> expected = {
        {0x10, kStartPending, 0, 0, 0, 0, 0},
        {0x10, kRunning, 5, 0, 0, 0, 0},
        {0x10, kRunning, 5, 0, 0, 0, 0},  // the interrogation
        {0x10, kStopPending, 0, 0, 0, 0, 0},
        {0x10, kStopped, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(api.statuses(), expected);
    EXPECT_EQ(controlResults, (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_EQ(j.get(), (std::vector<std::string>{"start", "close"}));
    // The handler is registered under the service name, the log goes to its event source.
    const auto calls = api.calls();
    EXPECT_EQ(calls.front(), "RegisterEventSourceW ZJOrvaneRelay -> ev1");
    EXPECT_EQ(calls[1], "StartServiceCtrlDispatcherW ZJOrvaneRelay");
    EXPECT_EQ(calls[2], "RegisterServiceCtrlHandlerExW ZJOrvaneRelay");
    // The event source stays open until the process ends.
    EXPECT_EQ(api.openHandles(), (std::set<std::string>{"ev1"}));
}

TEST_F(Dispatcher, ShutdownWhileRunning) {
    api.serviceManagerScript = [](FakeWindowsApi& sm) {
        ASSERT_TRUE(sm.waitForState(kRunning));
        sm.sendControl(kControlShutdown);
    };
    runWith(withSecret());
    EXPECT_EQ(states(), (std::vector<std::uint32_t>{kStartPending, kRunning, kStopPending, kStopped}));
    EXPECT_EQ(api.statuses().back(), (ServiceStatus{0x10, kStopped, 0, 0, 0, 0, 0}));
}

TEST_F(Dispatcher, StartFailureEndsStoppedWith1066And1) {
    runWith(config::opts{}, "a shared secret is required");
    EXPECT_EQ(states(), (std::vector<std::uint32_t>{kStartPending, kStopped}));
    EXPECT_EQ(api.statuses().back(), (ServiceStatus{0x10, kStopped, 0, 1066, 1, 0, 0}));
    // One information event, ID 1, whose text is the whole log line.
    ASSERT_EQ(api.events.size(), 1u);
    const auto& e = api.events[0].second;
    EXPECT_EQ(e.type, 4);
    EXPECT_EQ(e.category, 0);
    EXPECT_EQ(e.eventId, 1u);
    EXPECT_EQ(e.text.size(), 20 + std::string("relay: a shared secret is required\n").size());
    EXPECT_TRUE(e.text.ends_with(" relay: a shared secret is required\n"));
    EXPECT_EQ(e.text[4], '/');
    EXPECT_TRUE(logs.lines.empty()) << "the event log replaces the logger's output";
}

TEST_F(Dispatcher, AControlDuringTheStartWaitsUntilRunning) {
    // The relay's start blocks until the control has been handed to the loop.
    std::atomic<bool> release{false};
    std::vector<std::string> order;
    std::mutex orderMutex;
    auto note = [&](std::string s) {
        std::lock_guard lock(orderMutex);
        order.push_back(std::move(s));
    };
    api.serviceManagerScript = [&](FakeWindowsApi& sm) {
        ASSERT_TRUE(sm.waitForState(kStartPending));
        release = true;
        sm.sendControl(kControlStop);  // returns once the loop has taken it
        note("stop sent");
    };
    runService(api, withSecret(), [&](relay::Config) -> Result<RelayCloser> {
        while (!release) std::this_thread::yield();
        note("started");
        return RelayCloser([&] {
            note("closed");
            return Status{};
        });
    });
    EXPECT_EQ(states(), (std::vector<std::uint32_t>{kStartPending, kRunning, kStopPending, kStopped}));
    // The service manager's thread notes "stop sent" once the loop took the
    // control, which may be before or after the relay closes; the relay
    // closes only after it started.
    std::lock_guard lock(orderMutex);
    const auto started = std::find(order.begin(), order.end(), "started");
    const auto closed = std::find(order.begin(), order.end(), "closed");
    ASSERT_NE(started, order.end());
    ASSERT_NE(closed, order.end());
    EXPECT_LT(started, closed);
}

// Whether the service stops or never starts, the handler's thread has let
// go of the relay starter, and so of everything the caller lent it, by the
// time the dispatcher returns: nothing of it runs on while the process ends.
TEST_F(Dispatcher, HandlerIsReleasedWhenItReturns) {
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "stopped while running" : "start failure");
        FakeWindowsApi sm;
        if (starts)
            sm.serviceManagerScript = [](FakeWindowsApi& m) {
                ASSERT_TRUE(m.waitForState(kRunning));
                m.sendControl(kControlStop);
            };
        auto lent = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = lent;
        runService(sm, withSecret(), [lent = std::move(lent), starts](relay::Config) -> Result<RelayCloser> {
            if (!starts) return fail("no start");
            return RelayCloser([] { return Status{}; });
        });
        log::resetSink();
        EXPECT_EQ(sm.statuses().back().currentState, kStopped);
        EXPECT_TRUE(watch.expired());
    }
}

// SetServiceStatus fails at the n-th report; every attempt is kept.
struct FailingReports final : FakeWindowsApi {
    int failAt = 0;
    Error error;
    int n = 0;
    std::vector<std::uint32_t> attempts;
    Status setServiceStatus(platform::RawHandle h, const ServiceStatus& s) override {
        {
            std::lock_guard lock(mutex);
            attempts.push_back(s.currentState);
        }
        if (++n == failAt) return std::unexpected(error);
        return FakeWindowsApi::setServiceStatus(h, s);
    }
};

TEST(DispatcherFailure, FailedReportStopsWithItsCode) {
    struct Case {
        const char* name;
        int failAt;
        Error error;
        std::vector<std::uint32_t> attempts;
        std::vector<ServiceStatus> reported;
    };
    const std::vector<Case> cases = {
        {"start pending, with a system code", 1, platform::winError(6, "the handle is invalid"),
         {kStartPending, kStopped},
         {{0x10, kStopped, 0, 1066, 6, 0, 0}}},
        {"running, without a code", 2, Error("lost"),
         {kStartPending, kRunning, kStopped},
         {{0x10, kStartPending, 0, 0, 0, 0, 0}, {0x10, kStopped, 0, 1066, 1064, 0, 0}}},
        {"stop pending", 3, platform::winError(5, "access is denied"),
         {kStartPending, kRunning, kStopPending, kStopped},
         {{0x10, kStartPending, 0, 0, 0, 0, 0}, {0x10, kRunning, 5, 0, 0, 0, 0}, {0x10, kStopped, 0, 1066, 5, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingReports api;
        api.failAt = c.failAt;
        api.error = c.error;
        api.serviceManagerScript = [](FakeWindowsApi& sm) {
            if (sm.waitForState(kRunning, 1, std::chrono::milliseconds(500))) sm.sendControl(kControlStop);
        };
        // The handler may be left waiting for ever on a report nobody takes;
        // its relay holds nothing of this test.
        runService(api, config::opts{}, [](relay::Config) -> Result<RelayCloser> {
            return RelayCloser([] { return Status{}; });
        });
        log::resetSink();
        EXPECT_EQ(api.attempts, c.attempts);
        EXPECT_EQ(api.statuses(), c.reported);
    }
}

TEST_F(Dispatcher, UnregisteredHandlerReportsNothing) {
    api.failCall("RegisterServiceCtrlHandlerExW");
    runWith(withSecret());
    EXPECT_TRUE(api.statuses().empty());
    EXPECT_TRUE(j.get().empty());
}

TEST_F(Dispatcher, NoConnectionReturnsAtOnce) {
    api.failCall("StartServiceCtrlDispatcherW");
    runWith(withSecret());
    EXPECT_TRUE(api.statuses().empty());
    EXPECT_TRUE(j.get().empty());
}

TEST_F(Dispatcher, NoEventSourceThrowsTheLogAway) {
    api.failCall("RegisterEventSourceW");
    runWith(config::opts{}, "a shared secret is required");
    EXPECT_EQ(api.statuses().back(), (ServiceStatus{0x10, kStopped, 0, 1066, 1, 0, 0}));
    EXPECT_TRUE(api.events.empty());
    EXPECT_TRUE(logs.lines.empty());
    log::resetSink();
}

TEST(EvWriter, AlwaysTheWholeLengthAndOneEvent) {
    FakeWindowsApi api;
    auto source = api.registerEventSource(kServiceName);
    ASSERT_TRUE(source);
    const evWriter w{&api, source->get()};
    const std::string line = "2026/12/21 09:04:51 relay listening on 0.0.0.0:3478\n";
    EXPECT_EQ(w.Write(line), line.size());
    // A NUL cannot become UTF-16 text, and a failing ReportEventW: lost, all the same a full count.
    const std::string withNul("a\0b\n", 4);
    EXPECT_EQ(w.Write(withNul), 4u);
    api.failCall("ReportEventW");
    EXPECT_EQ(w.Write(line), line.size());
    ASSERT_EQ(api.events.size(), 1u);
    EXPECT_EQ(api.events[0].second.text, line);
    EXPECT_EQ(api.events[0].second.eventId, 1u);
    EXPECT_EQ(api.events[0].second.type, 4);
}

TEST(ServiceStart, StoredSecretFillsOnlyAnEmptySecret) {
    struct Case {
        const char* name;
        std::string optionSecret;
        std::optional<std::string> stored;
        std::string expected;
    };
    const Case cases[] = {
        {"empty: the stored one", "", "from-store", "from-store"},
        {"given: kept, store not read", "from-options", "from-store", "from-options"},
        {"empty, nothing stored: stays empty", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowsApi api;
        if (c.stored) api.secrets["ZJOrvaneRelay"] = *c.stored;
        relay::Config seen;
        Journal j;
        config::opts o;
        o.secret = c.optionSecret;
        serviceStart(api, o, fakeRelay(j, "stop here", &seen));
        log::resetSink();
        EXPECT_EQ(seen.Secret, c.expected);
        const auto calls = api.calls();
        const bool read = std::find(calls.begin(), calls.end(), "ReadSecret ZJOrvaneRelay") != calls.end();
        EXPECT_EQ(read, c.optionSecret.empty());
        // The secret never reaches the event log.
        for (const auto& text : api.eventTexts())
            if (!c.expected.empty()) {
                EXPECT_EQ(text.find(c.expected), std::string::npos);
            }
    }
}

// The previous secret reaches the service as the secret does: from its
// variable in the service's environment when set there, else from the store.
TEST(ServiceStart, StoredPreviousSecretFillsOnlyAnEmptyOne) {
    struct Case {
        const char* name;
        std::string fromEnvironment;
        std::optional<std::string> stored;
        std::string expected;
    };
    const Case cases[] = {
        {"empty: the stored one", "", "old-from-store", "old-from-store"},
        {"given: kept, store not read", "old-from-env", "old-from-store", "old-from-env"},
        {"empty, nothing stored: none", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowsApi api;
        api.secrets["ZJOrvaneRelay"] = "current";
        if (c.stored) api.secrets["ZJOrvaneRelay/previous"] = *c.stored;
        relay::Config seen;
        Journal j;
        config::opts o;
        o.env.previousSecret = c.fromEnvironment;
        serviceStart(api, o, fakeRelay(j, "stop here", &seen));
        log::resetSink();
        EXPECT_EQ(seen.Secret, "current");
        EXPECT_EQ(seen.Env.previousSecret, c.expected);
        const auto calls = api.calls();
        const bool read = std::find(calls.begin(), calls.end(), "ReadSecret ZJOrvaneRelay/previous") != calls.end();
        EXPECT_EQ(read, c.fromEnvironment.empty());
        for (const auto& text : api.eventTexts())
            if (!c.expected.empty()) {
                EXPECT_EQ(text.find(c.expected), std::string::npos);
            }
    }
}

TEST(ServiceStart, UnreadableStoreLeavesTheSecretEmpty) {
    FakeWindowsApi api;
    api.secrets["ZJOrvaneRelay"] = "x";
    api.failCall("ReadSecret");
    config::opts o;
    serviceStart(api, o);  // the real relay::Start refuses the empty secret
    log::resetSink();
    EXPECT_EQ(api.eventTexts().size(), 1u);
    EXPECT_TRUE(api.eventTexts()[0].ends_with("relay: a shared secret is required\n"));
    EXPECT_EQ(api.statuses().back(), (ServiceStatus{0x10, kStopped, 0, 1066, 1, 0, 0}));
}

// A bad option on the service's command line ends the process, but first
// says why in the event log; good options reach the handler.
TEST(ServiceStart, BadOptionGoesToTheEventLogFirst) {
    const auto noEnv = [](std::string_view) { return std::string(); };
    const auto guess = [] { return std::string("192.0.2.10"); };
    struct Case {
        std::vector<std::string> args;
        std::string event;
    };
    const Case cases[] = {
        {{"-bogus"}, " service command line: flag provided but not defined: -bogus\n"},
        {{"-port=x"}, " service command line: invalid value \"x\" for flag -port: parse error\n"},
        {{"-public-ip"}, " service command line: flag needs an argument: -public-ip\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        FakeWindowsApi api;
        EXPECT_EQ(serviceStartFrom(api, c.args, noEnv, guess), 2);
        EXPECT_EQ(api.calls(), (std::vector<std::string>{"RegisterEventSourceW ZJOrvaneRelay -> ev1",
                                                         "ReportEventW ev1", "DeregisterEventSource ev1"}));
        ASSERT_EQ(api.eventTexts().size(), 1u);
        const std::string text = api.eventTexts()[0];
        EXPECT_TRUE(text.ends_with(c.event)) << text;
        EXPECT_EQ(text.size(), c.event.size() + 19) << "the date and time in front";
    }
    // The options args() writes read back: the service runs with them.
    FakeWindowsApi api;
    api.secrets["ZJOrvaneRelay"] = "stored";
    relay::Config seen;
    Journal j;
    config::opts o;
    o.publicIP = "203.0.113.5";
    o.port = 4000;
    EXPECT_EQ(serviceStartFrom(api, o.args(), noEnv, guess, fakeRelay(j, "stop here", &seen)), 0);
    log::resetSink();
    EXPECT_EQ(seen.PublicIP, "203.0.113.5");
    EXPECT_EQ(seen.Port, 4000);
    EXPECT_EQ(seen.Secret, "stored");
}

// The service manager hands the service's Environment value (REG_MULTI_SZ
// under its key) to the process as its environment: the relay started by the
// service reads its ZJO_RELAY_ settings there, and a bad one ends the start
// with one event and the service-specific exit, before any socket opens.
TEST(ServiceStart, SettingsFromTheServiceEnvironmentReachTheRelay) {
    FakeWindowsApi api;
    const auto env = [](std::string_view name) {
        return std::string(name == "ZJO_RELAY_METRICS" ? "no-port-here" : name == "ZJO_RELAY_SECRET" ? "s" : "");
    };
    const std::vector<std::string> args{"-public-ip", "192.0.2.10"};
    EXPECT_EQ(serviceStartFrom(api, args, env, [] { return std::string("192.0.2.10"); }), 0);
    log::resetSink();
    ASSERT_EQ(api.eventTexts().size(), 1u);
    EXPECT_TRUE(api.eventTexts()[0].ends_with("relay: metrics address no-port-here: no port in it\n"))
        << api.eventTexts()[0];
    EXPECT_EQ(api.statuses().back(), (ServiceStatus{0x10, kStopped, 0, 1066, 1, 0, 0}));
}

}  // namespace
