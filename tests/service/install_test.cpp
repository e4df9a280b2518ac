// install and uninstall against the in-memory Windows layer: each step in
// order, every failure with its text and what stays, every handle closed in
// reverse order; the service command line and its quoting; sameFile.
#include "service/install.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/platform/fake/fake_windows_api.hpp"

namespace {

using namespace zjo;
using namespace zjo::service;
using platform::FakeWindowsApi;
using platform::RegValue;

constexpr const char* kSelf = "C:\\Users\\admin\\Downloads\\zjorvane-relay.exe";
constexpr const char* kFolder = "C:\\Program Files\\ZJ Orvane Relay";
constexpr const char* kTarget = "C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe";
constexpr const char* kSourceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZJOrvaneRelay";
constexpr const char* kSecret = "correct horse battery staple";

// How the Microsoft C runtime splits a command line into arguments, as the
// service's own reader will: the reference the quoting must satisfy.
std::vector<std::string> splitCommandLine(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) return out;
        std::string arg;
        bool quoted = false;
        while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
            std::size_t slashes = 0;
            while (i < s.size() && s[i] == '\\') ++slashes, ++i;
            if (i < s.size() && s[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg.push_back('"');
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg.push_back(s[i++]);
            }
        }
        out.push_back(std::move(arg));
    }
}

TEST(QuoteArg, Rule) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"192.0.2.10", "192.0.2.10"},
        {"-allow-private=true", "-allow-private=true"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {" ", R"(" ")"},
        {R"(a\b)", R"(a\b)"},
        {R"(\)", R"(\)"},
        {R"(a\\)", R"(a\\)"},
        {R"(")", R"(\")"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\"b)", R"(a\\\"b)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},
        {R"(a b\)", R"("a b\\")"},
        {R"(a b\\)", R"("a b\\\\")"},
        {R"(a\b c)", R"("a\b c")"},
        {R"(a b")", R"("a b\"")"},
        {R"(a b\")", R"("a b\\\"")"},
        {R"(C:\Program Files\ZJ Orvane Relay\zjorvane-relay.exe)",
         R"("C:\Program Files\ZJ Orvane Relay\zjorvane-relay.exe")"},
        {"\u2192 x", "\"\u2192 x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quoteArg(c.in), c.out);
        // Whatever it holds, the element reads back as itself.
        EXPECT_EQ(splitCommandLine("x " + quoteArg(c.in) + " y"), (std::vector<std::string>{"x", c.in, "y"}));
    }
}

TEST(ServiceCommandLine, ExampleAndElementsReadBack) {
    cli::opts o;
    o.publicIP = "192.0.2.10";
    EXPECT_EQ(serviceCommandLine(kTarget, o.args()),
              "\"C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe\" -public-ip 192.0.2.10 -port=3478 "
              "-min-port=49160 -max-port=49260 -allow-private=true");

    // An empty address, a negative port and an address with every awkward character.
    o.publicIP = "";
    o.port = -1;
    EXPECT_EQ(serviceCommandLine("C:\\relay.exe", o.args()),
              "C:\\relay.exe -public-ip \"\" -port=-1 -min-port=49160 -max-port=49260 -allow-private=true");
    o.publicIP = "a \"b\"\t\\c\\";
    std::vector<std::string> expected{kTarget};
    for (const auto& a : o.args()) expected.push_back(a);
    EXPECT_EQ(splitCommandLine(serviceCommandLine(kTarget, o.args())), expected);
}

TEST(InstallFolder, JoinedAndCleaned) {
    struct Case {
        std::string programFiles, folder;
    };
    const std::vector<Case> cases = {
        {"C:\\Program Files", kFolder},
        {"C:\\Program Files\\", kFolder},
        {"C:\\\\Program Files\\\\", kFolder},
        {"C:/Program Files/", kFolder},
        {"C:\\.\\Program Files\\.", kFolder},
        {"C:\\Apps\\..\\Program Files", kFolder},
        {"", "ZJ Orvane Relay"},
        {".", "ZJ Orvane Relay"},
        {"D:", "D:ZJ Orvane Relay"},
        {"\\\\server\\share\\apps", "\\\\server\\share\\apps\\ZJ Orvane Relay"},
        {"relative\\dir", "relative\\dir\\ZJ Orvane Relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programFiles);
        EXPECT_EQ(installFolder(c.programFiles), c.folder);
    }
}

TEST(SameFile, IdentityOfBothPaths) {
    FakeWindowsApi api;
    api.files[kTarget] = {1};
    api.files[kSelf] = {1};
    api.aliases["c:\\PROGRA~1\\ZJORVA~1\\ZJORVA~1.EXE"] = kTarget;
    EXPECT_TRUE(sameFile(api, kTarget, kTarget));
    EXPECT_TRUE(sameFile(api, "c:\\PROGRA~1\\ZJORVA~1\\ZJORVA~1.EXE", kTarget));
    EXPECT_FALSE(sameFile(api, kSelf, kTarget));
    EXPECT_FALSE(sameFile(api, kTarget, "C:\\missing.exe"));
    // The second path is examined even when the first cannot be.
    const std::size_t before = api.callCount();
    EXPECT_FALSE(sameFile(api, "C:\\missing.exe", kTarget));
    EXPECT_EQ(api.callsSince(before).size(), 2u);
}

// Opens and closes from the recorded calls: every handle closed, each close
// the most recently opened one still open.
void expectClosedInReverse(const std::vector<std::string>& calls) {
    std::vector<std::string> open;
    for (const auto& c : calls) {
        if (auto at = c.find(" -> "); at != std::string::npos) open.push_back(c.substr(at + 4));
        for (const char* closer : {"CloseServiceHandle ", "RegCloseKey ", "DeregisterEventSource "}) {
            if (c.starts_with(closer)) {
                const std::string h = c.substr(std::string_view(closer).size());
                ASSERT_FALSE(open.empty()) << "closed " << h << " that was not open";
                EXPECT_EQ(open.back(), h) << "closed out of order";
                open.pop_back();
            }
        }
    }
    EXPECT_TRUE(open.empty()) << "left open: " << open.size();
}

class Install : public ::testing::Test {
protected:
    FakeWindowsApi api;
    cli::opts o;
    std::ostringstream out;

    void SetUp() override {
        api.files[kSelf] = {'M', 'Z', 0x90, 0x00, 0x03};
        o.secret = kSecret;
        o.publicIP = "192.0.2.10";
    }
    Status run() { return install(api, o, out); }
    // An older installation from another place, running.
    void oldService() {
        platform::FakeService s;
        s.config.name = "ZJOrvaneRelay";
        s.config.binaryPathName = "\"C:\\old\\zjorvane-relay.exe\"";
        s.running = true;
        api.services["ZJOrvaneRelay"] = s;
        api.registry[kSourceKey]["CustomSource"] = RegValue::Dword(1);
        api.secrets["ZJOrvaneRelay"] = "old secret";
    }
};

TEST_F(Install, StepsInOrder) {
    ASSERT_TRUE(run());
    const std::vector<std::string> expected = {
        "GetModuleFileNameW",
        "CreateDirectoryW C:\\Program Files\\ZJ Orvane Relay",
        "GetFileInformationByHandle C:\\Users\\admin\\Downloads\\zjorvane-relay.exe",
        "GetFileInformationByHandle C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe",
        // uninstall first: nothing installed
        "OpenSCManagerW 983103 -> sc1",
        "OpenServiceW sc1 ZJOrvaneRelay 983551",
        "CloseServiceHandle sc1",
        "ReadFile C:\\Users\\admin\\Downloads\\zjorvane-relay.exe",
        "WriteFile C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe",
        "OpenSCManagerW 983103 -> sc2",
        "CreateServiceW sc2 ZJOrvaneRelay -> sc3",
        "ChangeServiceConfig2W sc3 description",
        "ChangeServiceConfig2W sc3 failure-actions",
        "RegOpenKeyExW HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application 4 -> key4",
        "RegCreateKeyExW key4\\ZJOrvaneRelay 2 -> key5",
        "RegSetValueExW key5 CustomSource",
        "RegSetValueExW key5 EventMessageFile",
        "RegSetValueExW key5 TypesSupported",
        "RegCloseKey key5",
        "RegCloseKey key4",
        "StoreSecret ZJOrvaneRelay",
        "StartServiceW sc3",
        "CloseServiceHandle sc3",
        "CloseServiceHandle sc2",
    };
    EXPECT_EQ(api.calls(), expected);
    EXPECT_EQ(out.str(),
              "ZJ Orvane Relay is running as a Windows service on 192.0.2.10:3478.\n"
              "Open UDP+TCP 3478 and UDP 49160-49260 in the firewall (inbound) if computers outside this network "
              "connect.\n");
}

TEST_F(Install, WhatItLeaves) {
    o.port = 5000;
    o.minPort = 50000;
    o.maxPort = 50100;
    o.allowPrivate = false;
    ASSERT_TRUE(run());
    EXPECT_EQ(api.files[kTarget], api.files[kSelf]);
    EXPECT_TRUE(api.directories.count(kFolder));
    ASSERT_EQ(api.services.count("ZJOrvaneRelay"), 1u);
    const auto& s = api.services["ZJOrvaneRelay"];
    EXPECT_EQ(s.config.name, "ZJOrvaneRelay");
    EXPECT_EQ(s.config.displayName, "ZJ Orvane Relay");
    EXPECT_EQ(s.config.desiredAccess, 0xF01FFu);
    EXPECT_EQ(s.config.serviceType, 0x10u);
    EXPECT_EQ(s.config.startType, 2u);
    EXPECT_EQ(s.config.errorControl, 0u);
    EXPECT_EQ(s.config.binaryPathName,
              "\"C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe\" -public-ip 192.0.2.10 -port=5000 "
              "-min-port=50000 -max-port=50100 -allow-private=false");
    EXPECT_TRUE(s.config.loadOrderGroup.empty() && s.config.dependencies.empty());
    EXPECT_TRUE(s.config.account.empty() && s.config.password.empty());
    EXPECT_EQ(s.description,
              "Relays ZJ Orvane sessions on this network so their traffic stays on equipment you control.");
    ASSERT_TRUE(s.failureActions);
    EXPECT_EQ(s.failureActions->resetPeriodSeconds, 86400u);
    EXPECT_FALSE(s.failureActions->rebootMessage);
    EXPECT_FALSE(s.failureActions->command);
    ASSERT_EQ(s.failureActions->actions.size(), 1u);
    EXPECT_EQ(s.failureActions->actions[0].type, 1u);
    EXPECT_EQ(s.failureActions->actions[0].delayMs, 5000u);
    EXPECT_TRUE(s.running);
    const std::map<std::string, RegValue> source = {
        {"CustomSource", RegValue::Dword(1)},
        {"EventMessageFile", RegValue::ExpandSz("%SystemRoot%\\System32\\EventCreate.exe")},
        {"TypesSupported", RegValue::Dword(7)},
    };
    EXPECT_EQ(api.registry[kSourceKey], source);
    EXPECT_EQ(api.secrets["ZJOrvaneRelay"], kSecret);
    EXPECT_EQ(s.config.binaryPathName.find(kSecret), std::string::npos);
    EXPECT_EQ(out.str(),
              "ZJ Orvane Relay is running as a Windows service on 192.0.2.10:5000.\n"
              "Open UDP+TCP 5000 and UDP 50000-50100 in the firewall (inbound) if computers outside this network "
              "connect.\n");
    EXPECT_TRUE(api.openHandles().empty());
}

TEST_F(Install, AgainFromAnotherPlaceReplacesTheOldService) {
    oldService();
    ASSERT_TRUE(run());
    const auto calls = api.calls();
    const std::vector<std::string> uninstallPart(calls.begin() + 4, calls.begin() + 15);
    EXPECT_EQ(uninstallPart, (std::vector<std::string>{
                                 "OpenSCManagerW 983103 -> sc1",
                                 "OpenServiceW sc1 ZJOrvaneRelay 983551 -> sc2",
                                 "ControlService sc2 1",
                                 "Sleep 1000",
                                 "RegOpenKeyExW HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application 2 -> key3",
                                 "RegDeleteKeyW key3 ZJOrvaneRelay",
                                 "RegCloseKey key3",
                                 "DeleteService sc2",
                                 "DeleteSecret ZJOrvaneRelay",
                                 "CloseServiceHandle sc2",
                                 "CloseServiceHandle sc1",
                             }));
    EXPECT_EQ(calls[15], "ReadFile C:\\Users\\admin\\Downloads\\zjorvane-relay.exe");
    // The new service with the new options, a fresh event source and the new secret.
    EXPECT_TRUE(api.services["ZJOrvaneRelay"].config.binaryPathName.starts_with(
        "\"C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe\" -public-ip 192.0.2.10 "));
    EXPECT_EQ(api.registry[kSourceKey].size(), 3u);
    EXPECT_EQ(api.secrets["ZJOrvaneRelay"], kSecret);
    expectClosedInReverse(calls);
}

TEST_F(Install, FromTheInstalledCopyItself) {
    // Another spelling of the target path: still the same file.
    api.modulePath = "c:\\program files\\zj orvane relay\\ZJORVANE-RELAY.EXE";
    api.files[kTarget] = api.files[kSelf];
    api.aliases[api.modulePath] = kTarget;
    ASSERT_TRUE(run());
    for (const auto& c : api.calls()) {
        EXPECT_FALSE(c.starts_with("OpenServiceW")) << "no uninstall";
        EXPECT_FALSE(c.starts_with("ReadFile") || c.starts_with("WriteFile")) << "no copy";
    }

    // Once more: the service exists, so the creation fails with the service manager's error.
    out.str("");
    const std::size_t before = api.callCount();
    const auto again = run();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "the specified service already exists");
    EXPECT_EQ(again.error().code.value(), 1073);
    EXPECT_EQ(out.str(), "");
    expectClosedInReverse(api.callsSince(before));
}

TEST_F(Install, ExistingEventSourceIsLeftAsItWas) {
    api.registry[kSourceKey]["EventMessageFile"] = RegValue::ExpandSz("C:\\custom.dll");
    ASSERT_TRUE(run());
    EXPECT_EQ(api.registry[kSourceKey],
              (std::map<std::string, RegValue>{{"EventMessageFile", RegValue::ExpandSz("C:\\custom.dll")}}));
    for (const auto& c : api.calls()) EXPECT_FALSE(c.starts_with("RegSetValueExW"));
    EXPECT_TRUE(api.services["ZJOrvaneRelay"].running);
}

TEST_F(Install, ProgramFilesUnset) {
    api.environment.clear();
    ASSERT_TRUE(run());
    EXPECT_TRUE(api.files.count("ZJ Orvane Relay\\zjorvane-relay.exe"));
    EXPECT_TRUE(api.services["ZJOrvaneRelay"].config.binaryPathName.starts_with(
        "\"ZJ Orvane Relay\\zjorvane-relay.exe\" -public-ip"));
}

// What is in place after an install that ended early.
enum class Left { nothing, copy, registered, registeredWithSecret, running };

void expectLeft(FakeWindowsApi& api, Left left) {
    const bool copy = api.files.count(kTarget) != 0;
    const bool registered = api.services.count("ZJOrvaneRelay") != 0;
    const bool secret = api.secrets.count("ZJOrvaneRelay") != 0;
    EXPECT_EQ(copy, left != Left::nothing);
    EXPECT_EQ(registered, left >= Left::registered);
    EXPECT_EQ(secret, left >= Left::registeredWithSecret);
    if (registered) {
        EXPECT_EQ(api.services["ZJOrvaneRelay"].running, left == Left::running);
        // A registered service has all its settings, whatever failed later.
        EXPECT_FALSE(api.services["ZJOrvaneRelay"].description.empty());
    }
}

// Every call of a fresh install failing in turn: its text, what stays, and
// the handles, all closed in reverse order of opening.
TEST_F(Install, FailTheNthCall) {
    const std::string hint = " (run this from an administrator prompt)";
    struct Step {
        std::string call;  // the start of the failing call as recorded
        std::string error;  // "" when the failure is ignored
        Left left;
    };
    const std::vector<Step> steps = {
        {"GetModuleFileNameW", "GetModuleFileNameW failed", Left::nothing},
        {"CreateDirectoryW", "", Left::running},
        {"GetFileInformationByHandle C:\\Users", "", Left::running},
        {"GetFileInformationByHandle C:\\Program", "", Left::running},
        {"OpenSCManagerW", "", Left::running},  // the uninstall before the copy
        {"OpenServiceW", "", Left::running},
        {"ReadFile", std::string("open ") + kSelf + ": ReadFile failed", Left::nothing},
        {"WriteFile", std::string("copy to ") + kFolder + ": open " + kTarget + ": WriteFile failed" + hint,
         Left::nothing},
        {"OpenSCManagerW", "OpenSCManagerW failed" + hint, Left::copy},
        {"CreateServiceW", "CreateServiceW failed", Left::copy},
        {"ChangeServiceConfig2W sc3 description", "ChangeServiceConfig2W failed", Left::copy},
        {"ChangeServiceConfig2W sc3 failure-actions", "", Left::running},
        {"RegOpenKeyExW", "", Left::running},
        {"RegCreateKeyExW", "", Left::running},
        {"RegSetValueExW key5 CustomSource", "", Left::running},
        {"RegSetValueExW key5 EventMessageFile", "", Left::running},
        {"RegSetValueExW key5 TypesSupported", "", Left::running},
        {"StoreSecret", "StoreSecret failed", Left::registered},
        {"StartServiceW", "StartServiceW failed", Left::registeredWithSecret},
    };
    for (std::size_t n = 1; n <= steps.size() + 1; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        FakeWindowsApi fake;
        fake.files[kSelf] = {'M', 'Z'};
        fake.failNthCall(static_cast<int>(n));
        std::ostringstream printed;
        const auto result = install(fake, o, printed);
        const auto calls = fake.calls();
        expectClosedInReverse(calls);
        if (n > steps.size()) {
            // Past the last step nothing fails.
            EXPECT_TRUE(result);
            for (const auto& c : calls) EXPECT_FALSE(c.ends_with("!failed"));
            continue;
        }
        const Step& step = steps[n - 1];
        std::string failed;
        for (const auto& c : calls)
            if (c.ends_with(" !failed")) failed = c;
        EXPECT_TRUE(failed.starts_with(step.call)) << failed;
        if (step.error.empty()) {
            EXPECT_TRUE(result) << result.error().text;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, step.error);
        }
        EXPECT_EQ(printed.str().empty(), !result.has_value());
        expectLeft(fake, step.left);
        if (step.call.ends_with("description")) {
            // The new service is deleted again, its handle closed before the manager's.
            const std::vector<std::string> tail(calls.end() - 3, calls.end());
            EXPECT_EQ(tail, (std::vector<std::string>{"DeleteService sc3", "CloseServiceHandle sc3",
                                                      "CloseServiceHandle sc2"}));
        }
    }
}

TEST_F(Install, OldServiceIsGoneWhenTheCopyFails) {
    struct Case {
        const char* failing;
        std::string error;
    };
    const Case cases[] = {
        {"ReadFile", std::string("open ") + kSelf + ": ReadFile failed"},
        {"WriteFile", std::string("copy to ") + kFolder + ": open " + kTarget +
                          ": WriteFile failed (run this from an administrator prompt)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeWindowsApi fake;
        fake.files[kSelf] = {'M', 'Z'};
        fake.services["ZJOrvaneRelay"].running = true;
        fake.registry[kSourceKey];
        fake.failCall(c.failing);
        std::ostringstream printed;
        const auto result = install(fake, o, printed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(fake.services.count("ZJOrvaneRelay"), 0u) << "stopped and deleted";
        EXPECT_EQ(fake.registry.count(kSourceKey), 0u);
        EXPECT_TRUE(fake.openHandles().empty());
    }
}

TEST_F(Install, CreationRefusedWhileTheOldServiceIsStillMarkedForDeletion) {
    // The old service's process has not ended: the stop did not take.
    oldService();
    api.failCall("ControlService");
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "the specified service has been marked for deletion");
    EXPECT_TRUE(api.files.count(kTarget)) << "the copy is in place";
    EXPECT_TRUE(api.openHandles().empty());
}

void installed(FakeWindowsApi& api, bool running) {
    api.services["ZJOrvaneRelay"].running = running;
    api.registry[kSourceKey]["CustomSource"] = RegValue::Dword(1);
    api.secrets["ZJOrvaneRelay"] = kSecret;
    api.files[kTarget] = {'M', 'Z'};
}

TEST(Uninstall, StepsInOrder) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped: the stop fails without a message");
        FakeWindowsApi api;
        installed(api, running);
        ASSERT_TRUE(uninstall(api));
        EXPECT_EQ(api.calls(),
                  (std::vector<std::string>{
                      "OpenSCManagerW 983103 -> sc1",
                      "OpenServiceW sc1 ZJOrvaneRelay 983551 -> sc2",
                      "ControlService sc2 1",
                      "Sleep 1000",
                      "RegOpenKeyExW HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application 2 -> key3",
                      "RegDeleteKeyW key3 ZJOrvaneRelay",
                      "RegCloseKey key3",
                      "DeleteService sc2",
                      "DeleteSecret ZJOrvaneRelay",
                      "CloseServiceHandle sc2",
                      "CloseServiceHandle sc1",
                  }));
        EXPECT_EQ(api.services.count("ZJOrvaneRelay"), 0u);
        EXPECT_EQ(api.registry.count(kSourceKey), 0u);
        EXPECT_EQ(api.secrets.count("ZJOrvaneRelay"), 0u);
        EXPECT_TRUE(api.files.count(kTarget)) << "the install folder and the copy stay";
        EXPECT_EQ(api.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
    }
}

TEST(Uninstall, NothingInstalled) {
    FakeWindowsApi api;
    ASSERT_TRUE(uninstall(api));
    EXPECT_EQ(api.calls(), (std::vector<std::string>{"OpenSCManagerW 983103 -> sc1",
                                                     "OpenServiceW sc1 ZJOrvaneRelay 983551",
                                                     "CloseServiceHandle sc1"}));
}

TEST(Uninstall, Failures) {
    struct Case {
        const char* failing;
        std::string error;  // "" for success
        bool serviceLeft, sourceLeft, secretLeft;
    };
    const Case cases[] = {
        // Connecting: the service manager's error, without a hint; nothing changed.
        {"OpenSCManagerW", "OpenSCManagerW failed", true, true, true},
        // Opening the service, for whatever reason: nothing to remove.
        {"OpenServiceW", "", true, true, true},
        // Still running, so only marked for deletion.
        {"ControlService", "", true, false, false},
        {"RegOpenKeyExW", "", false, true, false},
        {"RegDeleteKeyW", "", false, true, false},
        // Deleting: its error; stopped, the event source removed, the secret
        // kept for the service that stays.
        {"DeleteService", "DeleteService failed", true, false, true},
        {"DeleteSecret", "", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeWindowsApi api;
        installed(api, true);
        api.failCall(c.failing);
        const auto result = uninstall(api);
        EXPECT_EQ(result.has_value(), c.error.empty());
        if (!result) {
            EXPECT_EQ(result.error().text, c.error);
        }
        EXPECT_EQ(api.services.count("ZJOrvaneRelay") != 0, c.serviceLeft);
        EXPECT_EQ(api.registry.count(kSourceKey) != 0, c.sourceLeft);
        EXPECT_EQ(api.secrets.count("ZJOrvaneRelay") != 0, c.secretLeft);
        if (c.serviceLeft && std::string_view(c.failing) != "DeleteService" &&
            std::string_view(c.failing) != "ControlService") {
            EXPECT_FALSE(api.services["ZJOrvaneRelay"].markedForDeletion);
        }
        expectClosedInReverse(api.calls());
    }
}

}  // namespace
