// install and uninstall against the in-memory Windows layer: each step in
// order, every failure with its text and what stays, every handle closed in
// reverse order; the service command line and its quoting; sameFile.
#include "service/install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake/fake_windows_api.hpp"

namespace {

using namespace zjo;
using namespace zjo::service;
using platform::FakeWindowsApi;
using platform::RegValue;

constexpr const char* kSelf = "C:\\Users\\admin\\Downloads\\zjorvane-relay.exe";
constexpr const char* kFolder = "C:\\Program Files\\ZJ Orvane Relay";
constexpr const char* kTarget = "C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe";
constexpr const char* kStaged = "C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe.new";
constexpr const char* kAside = "C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe.old";
constexpr const char* kSourceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZJOrvaneRelay";
constexpr const char* kSecret = "correct horse battery staple";
constexpr const char* kServiceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZJOrvaneRelay";
constexpr const char* kKeptKey = "HKLM\\SOFTWARE\\ZJ Orvane Relay";
// The settings an operator gave the old service.
const RegValue kEnvironment = RegValue::MultiSz({"ZJO_RELAY_METRICS=127.0.0.1:9641", "ZJO_RELAY_TURN_LOG=info"});
// What uninstall calls for a service that exists (asked to stop, its event source
// and secret removed), with the handles the fake numbers first.
const std::vector<std::string> kUninstallCalls{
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
};
// uninstall also drops the settings an unfinished install kept.
const std::string kDropKept = "RegDeleteKeyW HKLM SOFTWARE\\ZJ Orvane Relay";

// How the Microsoft C runtime splits a command line into arguments, as the
// service's own reader will: the reference the quoting must satisfy.
std::vector<std::string> splitCommandLine(std::string_view s) {
    // Backslashes count as escapes only in front of a double quote: 2n of them give n backslashes
    // and the quote opens or closes quoting, 2n+1 give n backslashes and a literal quote. Anywhere
    // else they stand for themselves. For example a\\\"b has three, so 3/2 = 1 backslash is kept
    // and the odd one makes the quote literal: a\"b.
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        // The end is tested after blanks are skipped, so trailing blanks add no empty argument. An
        // explicit "" still counts, because its opening quote enters the loop below and the empty
        // string is then stored.
        if (i == s.size()) return out;
        std::string arg;
        bool quoted = false;
        // A blank ends the argument only outside quotes; within them it is ordinary text.
        while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
            // The whole run of backslashes has to be counted before any is stored, since the
            // character after the run decides what they mean.
            std::size_t slashes = 0;
            while (i < s.size() && s[i] == '\\') ++slashes, ++i;
            if (i < s.size() && s[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg.push_back('"');
                } else {
                    // A quote that switches quoting is not part of the argument, so nothing is
                    // appended for it.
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

// Quotes are put around an element only when it is empty or holds a blank or a tab. A double quote
// inside is escaped with a backslash whether or not the element is wrapped, and backslashes are
// doubled only where a quote follows them, including the closing one.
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
    // Each row is checked twice, against the exact text and by splitting it again. The neighbours
    // x and y show that a wrong quote would swallow the next argument or break the element in two.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quoteArg(c.in), c.out);
        // Whatever it holds, the element reads back as itself.
        EXPECT_EQ(splitCommandLine("x " + quoteArg(c.in) + " y"), (std::vector<std::string>{"x", c.in, "y"}));
    }
}

// The address is an element of its own after -public-ip, so an empty one has to appear as "" or
// -port would be read as its value. The other options carry their value after an equals sign in
// the same element.
TEST(ServiceCommandLine, ExampleAndElementsReadBack) {
    config::opts o;
    o.publicIP = "192.0.2.10";
    EXPECT_EQ(serviceCommandLine(kTarget, o.args()),
              "\"C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe\" -public-ip 192.0.2.10 -port=3478 "
              "-min-port=49160 -max-port=49260 -allow-private=true");

    // An empty address, a negative port and an address with every awkward character.
    o.publicIP = "";
    o.port = -1;
    // This program path holds no blank, so it stays unquoted, unlike kTarget.
    EXPECT_EQ(serviceCommandLine("C:\\relay.exe", o.args()),
              "C:\\relay.exe -public-ip \"\" -port=-1 -min-port=49160 -max-port=49260 -allow-private=true");
    // Blank, quotes, tab, an inner backslash and a trailing one in a single value: the inner
    // backslash stays single, while the trailing one is doubled before the closing quote.
    o.publicIP = "a \"b\"\t\\c\\";
    // The expected list comes from the same args() the command line is built from, so this checks
    // the quoting and joining and not the wording of the options.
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

TEST(InstallFolder, MadeAbsolute) {
    struct Case {
        std::string path, absolute;
    };
    // The last four rows need the current folder, C:\Users\admin. A plain name is joined to it,
    // "..\" climbs to C:\Users, and a path that starts with one backslash takes only its drive,
    // C:. "D:" names another drive than the current folder's, so the path starts at the root of
    // D:.
    const std::vector<Case> cases = {
        {kFolder, kFolder},
        {"C:/Program Files//ZJ Orvane Relay", kFolder},
        {"\\\\server\\share\\ZJ Orvane Relay", "\\\\server\\share\\ZJ Orvane Relay"},
        {"ZJ Orvane Relay", "C:\\Users\\admin\\ZJ Orvane Relay"},
        {"..\\ZJ Orvane Relay", "C:\\Users\\ZJ Orvane Relay"},
        {"\\Apps\\ZJ Orvane Relay", "C:\\Apps\\ZJ Orvane Relay"},
        {"D:ZJ Orvane Relay", "D:\\ZJ Orvane Relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A path is absolute already when absolutePath has nothing to change, or when it differs
        // only in its separators, as the C:/ row does. That makes the first three rows true and
        // the other four false.
        EXPECT_EQ(isAbsolutePath(c.path), c.path == c.absolute || c.path.starts_with("C:/"));
        EXPECT_EQ(absolutePath(c.path, "C:\\Users\\admin"), c.absolute);
    }
}

TEST(SameFile, IdentityOfBothPaths) {
    FakeWindowsApi api;
    // Both files hold the same byte, so the false result for kSelf against kTarget shows that
    // identity is compared and not content.
    api.files[kTarget] = {1};
    api.files[kSelf] = {1};
    // A short name and other letter case for the same file: comparing the path texts would call
    // the two different and make the install copy the program onto itself.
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
    // A stack of open handles, built purely from the text of the records. An open that failed has
    // no arrow in its record, so it adds nothing and no close is expected for it.
    std::vector<std::string> open;
    for (const auto& c : calls) {
        // The handle starts after the four characters of the arrow and its blanks: "OpenServiceW
        // sc1 ZJOrvaneRelay 983551 -> sc2" pushes "sc2".
        if (auto at = c.find(" -> "); at != std::string::npos) open.push_back(c.substr(at + 4));
        for (const char* closer : {"CloseServiceHandle ", "RegCloseKey ", "DeregisterEventSource "}) {
            if (c.starts_with(closer)) {
                const std::string h = c.substr(std::string_view(closer).size());
                // ASSERT leaves this helper before open.back() would read an empty vector. It ends
                // only the helper, so the calling test goes on.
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
    config::opts o;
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
    // The old service's key as the service manager keeps it, with the
    // settings an operator added and a value of its own beside them.
    void oldSettings() {
        api.registry[kServiceKey] = {{"ImagePath", RegValue::ExpandSz("\"C:\\old\\zjorvane-relay.exe\"")},
                                     {"Environment", kEnvironment}};
        api.registry[std::string(kServiceKey) + "\\Parameters"]["Other"] = RegValue::Dword(1);
    }
};

// The service manager lets a service marked for deletion go once its
// process has ended and the last handle is closed, and its key with it.
void oldProcessEnds(FakeWindowsApi& api) {
    if (auto it = api.services.find("ZJOrvaneRelay"); it != api.services.end() && it->second.markedForDeletion) {
        api.services.erase(it);
        std::erase_if(api.registry, [](const auto& e) { return e.first.starts_with(kServiceKey); });
    }
}

TEST_F(Install, StepsInOrder) {
    ASSERT_TRUE(run());
    const std::vector<std::string> expected = {
        "GetModuleFileNameW",
        // No old service, nothing kept by an earlier install: no settings to carry.
        "RegOpenKeyExW HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZJOrvaneRelay 1",
        "RegOpenKeyExW HKLM\\SOFTWARE\\ZJ Orvane Relay 1",
        "CreateDirectoryW C:\\Program Files\\ZJ Orvane Relay",
        "GetFileInformationByHandle C:\\Users\\admin\\Downloads\\zjorvane-relay.exe",
        "GetFileInformationByHandle C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe",
        // The new program beside the old one, then in its place: here there is none.
        "ReadFile C:\\Users\\admin\\Downloads\\zjorvane-relay.exe",
        "WriteFile C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe.new",
        "MoveFileExW C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe C:\\Program Files\\ZJ Orvane "
        "Relay\\zjorvane-relay.exe.old",
        "MoveFileExW C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe.new C:\\Program Files\\ZJ Orvane "
        "Relay\\zjorvane-relay.exe",
        // Then the old service goes: nothing installed.
        "OpenSCManagerW 983103 -> sc1",
        "OpenServiceW sc1 ZJOrvaneRelay 983551",
        "CloseServiceHandle sc1",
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
        "QueryServiceStatus sc3",
        "CloseServiceHandle sc3",
        "CloseServiceHandle sc2",
    };
    EXPECT_EQ(api.calls(), expected);
    EXPECT_EQ(api.files.count(kStaged) + api.files.count(kAside), 0u);
    EXPECT_EQ(out.str(),
              "ZJ Orvane Relay is running as a Windows service on 192.0.2.10:3478.\n"
              "Open UDP+TCP 3478 and UDP 49160-49260 in the firewall (inbound) if computers outside this network "
              "connect.\n");
}

// Each option that has a default differs from it here, so a value that was not passed on shows up
// in the command line or in the printed text.
TEST_F(Install, WhatItLeaves) {
    o.port = 5000;
    o.minPort = 50000;
    o.maxPort = 50100;
    o.allowPrivate = false;
    ASSERT_TRUE(run());
    EXPECT_EQ(api.files[kTarget], api.files[kSelf]);
    EXPECT_TRUE(api.directories.count(kFolder));
    // Checked before the lookup below, because operator[] on the map would add an empty service
    // and hide a missing one.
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
    // One action, 5000 ms after a failure, with a reset period of 86400 seconds, which is one day.
    // The reboot message and the command are absent, not empty strings.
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
    // The whole map is compared, so an extra value in the key fails as well as a missing one.
    EXPECT_EQ(api.registry[kSourceKey], source);
    EXPECT_EQ(api.secrets["ZJOrvaneRelay"], kSecret);
    // The command line is part of the service's configuration and can be read there, so the secret
    // has to travel by the secret store alone.
    EXPECT_EQ(s.config.binaryPathName.find(kSecret), std::string::npos);
    // In the service's own key, for LocalSystem and the Administrators only,
    // sealed for the machine so any account the service runs under reads it.
    const platform::SecretPlace place{
        .service = "ZJOrvaneRelay",
        .keyPath = "SYSTEM\\CurrentControlSet\\Services\\ZJOrvaneRelay\\Parameters",
        .valueName = "SharedSecret",
        .accessList = "D:P(A;;KA;;;SY)(A;;KA;;;BA)",
        .entropy = "ZJOrvaneRelay shared secret",
        .description = "ZJOrvaneRelay",
        .machineScope = true,
    };
    EXPECT_EQ(api.secretPlaces["ZJOrvaneRelay"], place);
    EXPECT_EQ(out.str(),
              "ZJ Orvane Relay is running as a Windows service on 192.0.2.10:5000.\n"
              "Open UDP+TCP 5000 and UDP 50000-50100 in the firewall (inbound) if computers outside this network "
              "connect.\n");
    EXPECT_TRUE(api.openHandles().empty());
}

TEST_F(Install, AgainFromAnotherPlaceReplacesTheOldService) {
    oldService();
    // The old program runs: its file can be moved aside, not overwritten.
    api.files[kTarget] = {'o', 'l', 'd'};
    api.busyFiles.insert(kTarget);
    ASSERT_TRUE(run());
    const auto calls = api.calls();
    const std::vector<std::string> replacePart(calls.begin() + 6, calls.begin() + 21);
    std::vector<std::string> expected{
        "ReadFile C:\\Users\\admin\\Downloads\\zjorvane-relay.exe",
        std::string("WriteFile ") + kStaged,
        std::string("MoveFileExW ") + kTarget + " " + kAside,
        std::string("MoveFileExW ") + kStaged + " " + kTarget,
    };
    // Only with the new program in place does the old service go.
    expected.insert(expected.end(), kUninstallCalls.begin(), kUninstallCalls.end());
    EXPECT_EQ(replacePart, expected);
    EXPECT_EQ(calls[21], std::string("DeleteFileW ") + kAside);
    EXPECT_EQ(api.files[kTarget], api.files[kSelf]);
    // The new service with the new options, a fresh event source and the new secret.
    EXPECT_TRUE(api.services["ZJOrvaneRelay"].config.binaryPathName.starts_with(
        "\"C:\\Program Files\\ZJ Orvane Relay\\zjorvane-relay.exe\" -public-ip 192.0.2.10 "));
    EXPECT_EQ(api.registry[kSourceKey].size(), 3u);
    EXPECT_EQ(api.secrets["ZJOrvaneRelay"], kSecret);
    expectClosedInReverse(calls);
}

// A copy that fails at any point leaves the old service, its settings, its
// secret, its event source and its program as they were.
TEST_F(Install, AFailedCopyChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(FakeWindowsApi&)> fail;
        std::string error;
    };
    const std::string hint = " (run this from an administrator prompt)";
    const Case cases[] = {
        {"read", [](FakeWindowsApi& f) { f.failCall("ReadFile"); }, std::string("open ") + kSelf + ": ReadFile failed"},
        {"write", [](FakeWindowsApi& f) { f.failCall("WriteFile"); },
         std::string("copy to ") + kFolder + ": open " + kStaged + ": WriteFile failed" + hint},
        {"move the old program aside", [](FakeWindowsApi& f) { f.failNthCall(9); },
         std::string("copy to ") + kFolder + ": move " + kTarget + " to " + kAside + ": MoveFileExW failed" + hint},
        {"move the new program in", [](FakeWindowsApi& f) { f.failNthCall(10); },
         std::string("copy to ") + kFolder + ": move " + kStaged + " to " + kTarget + ": MoveFileExW failed" + hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowsApi fake;
        fake.files[kSelf] = {'M', 'Z'};
        fake.files[kTarget] = {'o', 'l', 'd'};
        fake.busyFiles.insert(kTarget);
        fake.services["ZJOrvaneRelay"].running = true;
        fake.registry[kSourceKey]["CustomSource"] = RegValue::Dword(1);
        fake.secrets["ZJOrvaneRelay"] = "old secret";
        fake.registry[kServiceKey]["Environment"] = kEnvironment;
        c.fail(fake);
        std::ostringstream printed;
        const auto result = install(fake, o, printed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        ASSERT_EQ(fake.services.count("ZJOrvaneRelay"), 1u);
        EXPECT_TRUE(fake.services["ZJOrvaneRelay"].running);
        EXPECT_FALSE(fake.services["ZJOrvaneRelay"].markedForDeletion);
        EXPECT_EQ(fake.secrets["ZJOrvaneRelay"], "old secret");
        EXPECT_EQ(fake.registry[kServiceKey], (std::map<std::string, RegValue>{{"Environment", kEnvironment}}));
        EXPECT_EQ(fake.registry.count(kKeptKey), 0u);
        EXPECT_EQ(fake.registry[kSourceKey].size(), 1u);
        EXPECT_EQ(fake.files[kTarget], (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        EXPECT_EQ(fake.files.count(kStaged) + fake.files.count(kAside), 0u);
        EXPECT_EQ(printed.str(), "");
        EXPECT_TRUE(fake.openHandles().empty());
    }
}

TEST_F(Install, FromTheInstalledCopyItself) {
    // Another spelling of the target path: still the same file.
    api.modulePath = "c:\\program files\\zj orvane relay\\ZJORVANE-RELAY.EXE";
    api.files[kTarget] = api.files[kSelf];
    // The fake resolves the other spelling through this alias, so sameFile finds one file behind
    // both paths. Install then skips the copy and also the uninstall, which would otherwise remove
    // the service.
    api.aliases[api.modulePath] = kTarget;
    ASSERT_TRUE(run());
    for (const auto& c : api.calls()) {
        // An OpenServiceW call is made only by the uninstall part, as creating the service returns
        // its own handle, so its absence shows the uninstall was skipped.
        EXPECT_FALSE(c.starts_with("OpenServiceW")) << "no uninstall";
        EXPECT_FALSE(c.starts_with("ReadFile") || c.starts_with("WriteFile")) << "no copy";
    }

    // Once more: the service exists, so the creation fails with the service manager's error.
    out.str("");
    // The second run is judged on its own calls, and the printed text of the first was cleared
    // above for the same reason.
    const std::size_t before = api.callCount();
    const auto again = run();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "the specified service already exists");
    EXPECT_EQ(again.error().code.value(), 1073);
    EXPECT_EQ(out.str(), "");
    expectClosedInReverse(api.callsSince(before));
}

// The source key already exists, perhaps with settings someone chose, so no value is written to
// it, not even the two that are missing. This doesn't stop the service from being installed and
// started.
TEST_F(Install, ExistingEventSourceIsLeftAsItWas) {
    api.registry[kSourceKey]["EventMessageFile"] = RegValue::ExpandSz("C:\\custom.dll");
    ASSERT_TRUE(run());
    EXPECT_EQ(api.registry[kSourceKey],
              (std::map<std::string, RegValue>{{"EventMessageFile", RegValue::ExpandSz("C:\\custom.dll")}}));
    for (const auto& c : api.calls()) EXPECT_FALSE(c.starts_with("RegSetValueExW"));
    EXPECT_TRUE(api.services["ZJOrvaneRelay"].running);
}

TEST_F(Install, ProgramFilesUnsetOrRelative) {
    // Both values lead to a relative folder: "Apps\..\." cleans to nothing, just like the empty
    // one, which leaves "ZJ Orvane Relay" alone. Joined to the current folder it becomes
    // C:\Users\admin\ZJ Orvane Relay.
    for (const char* programFiles : {"", "Apps\\..\\."}) {
        SCOPED_TRACE(programFiles);
        FakeWindowsApi fake;
        fake.files[kSelf] = {'M', 'Z'};
        fake.environment["ProgramFiles"] = programFiles;
        std::ostringstream printed;
        ASSERT_TRUE(install(fake, o, printed));
        // The service manager needs the full path: the current folder comes in front.
        EXPECT_TRUE(fake.files.count("C:\\Users\\admin\\ZJ Orvane Relay\\zjorvane-relay.exe"));
        EXPECT_TRUE(fake.services["ZJOrvaneRelay"].config.binaryPathName.starts_with(
            "\"C:\\Users\\admin\\ZJ Orvane Relay\\zjorvane-relay.exe\" -public-ip"));
    }
    // Without a current folder there is no path to register.
    api.environment.clear();
    // The current folder is asked for only when the install folder is relative, so the variable
    // has to be unset for this failure to matter. It comes before the copy: the one file left is
    // the source program from SetUp.
    api.failCall("GetCurrentDirectoryW");
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "current folder: GetCurrentDirectoryW failed");
    EXPECT_TRUE(api.services.empty() && api.files.size() == 1);
}

// The relay's own checks of the settings, before anything is touched.
TEST_F(Install, SettingsTheRelayWouldRefuseChangeNothing) {
    struct Case {
        std::function<void(config::opts&)> change;
        std::string error;
    };
    const Case cases[] = {
        {[](config::opts& x) { x.publicIP = "not-an-ip"; }, "public IP \"not-an-ip\" isn't a valid IP address"},
        // What parse leaves when it cannot guess the address.
        {[](config::opts& x) { x.publicIP = ""; }, "public IP \"\" isn't a valid IP address"},
        {[](config::opts& x) { x.minPort = 5, x.maxPort = 1; }, "max port must be above min port"},
        {[](config::opts& x) { x.minPort = 50000, x.maxPort = 0; }, "max port must be above min port"},
        {[](config::opts& x) { x.minPort = 60000, x.maxPort = 70000; }, "relayed ports must lie within 1-65535"},
        {[](config::opts& x) { x.minPort = -1, x.maxPort = 100; }, "relayed ports must lie within 1-65535"},
        {[](config::opts& x) { x.port = 70000; }, "listen UDP 0.0.0.0:70000: invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeWindowsApi fake;
        fake.files[kSelf] = {'M', 'Z'};
        config::opts bad = o;
        c.change(bad);
        std::ostringstream printed;
        const auto result = install(fake, bad, printed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_TRUE(fake.calls().empty());
        EXPECT_EQ(printed.str(), "");
    }
}

// Port 0 falls back to 3478, and min port 0 brings in the whole default range, so the max port of
// 7 is ignored rather than refused. The IPv4 address in IPv6 form is printed as plain IPv4, while
// the registered command line keeps the options exactly as given.
TEST_F(Install, PrintsTheValuesInForce) {
    o.publicIP = "::ffff:192.0.2.10";
    o.port = 0;
    o.minPort = 0;
    o.maxPort = 7;
    ASSERT_TRUE(run());
    EXPECT_EQ(out.str(),
              "ZJ Orvane Relay is running as a Windows service on 192.0.2.10:3478.\n"
              "Open UDP+TCP 3478 and UDP 49160-49260 in the firewall (inbound) if computers outside this network "
              "connect.\n");
    // The service reads the same options and comes to the same values.
    EXPECT_TRUE(api.services["ZJOrvaneRelay"].config.binaryPathName.ends_with(
        " -public-ip ::ffff:192.0.2.10 -port=0 -min-port=0 -max-port=7 -allow-private=true"));
}

// After the start, install waits until the service runs, or says why not.
TEST_F(Install, WaitsUntilTheServiceRuns) {
    using platform::ServiceStatus;
    // The second number is the state: 2 while starting, 4 when running, 1 when stopped. The fourth
    // and fifth are the exit code and the service-specific code.
    const ServiceStatus pending{0x10, 2, 0, 0, 0, 0, 0}, running{0x10, 4, 5, 0, 0, 0, 0};
    // The first has exit code 1066 with the service's own code 1, and both appear in the text. The
    // second has 0 as its own code, and the text leaves that part out.
    const ServiceStatus failedStart{0x10, 1, 0, 1066, 1, 0, 0}, crashed{0x10, 1, 0, 1067, 0, 0, 0};
    const std::string log = "; see the Application event log, source ZJOrvaneRelay";
    struct Case {
        const char* name;
        // Given out one per poll, with the last one repeated once the list is used up. A single
        // pending answer therefore lasts for the whole wait.
        std::vector<ServiceStatus> answers;
        std::string error;  // "" for success
        // The limit of 30 seconds at 250 ms a wait makes 120 waits. With the first poll, which
        // comes before any wait, that gives 121.
        std::size_t polls;
    };
    const Case cases[] = {
        {"running at once", {running}, "", 1},
        {"pending, then running", {pending, pending, running}, "", 3},
        {"the relay refused to start",
         {pending, failedStart},
         "the service stopped instead of running (exit code 1066, service-specific code 1)" + log,
         2},
        {"the process ended", {crashed}, "the service stopped instead of running (exit code 1067)" + log, 1},
        {"pending for ever", {pending}, "the service did not report running within 30 seconds" + log, 121},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowsApi fake;
        fake.files[kSelf] = {'M', 'Z'};
        fake.statusAnswers = c.answers;
        std::ostringstream printed;
        const auto result = install(fake, o, printed);
        EXPECT_EQ(result.has_value(), c.error.empty());
        if (!result) {
            EXPECT_EQ(result.error().text, c.error);
        }
        std::size_t polls = 0;
        for (const auto& call : fake.calls()) polls += call.starts_with("QueryServiceStatus") ? 1 : 0;
        EXPECT_EQ(polls, c.polls);
        // Polls a quarter of a second apart.
        EXPECT_EQ(fake.sleeps.size(), c.polls - 1);
        for (const auto& d : fake.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(250));
        // The success text may appear only when install succeeds: a printed message next to an
        // error would tell the user two things.
        EXPECT_EQ(printed.str().empty(), !c.error.empty());
        // The service stays registered with all its settings either way.
        EXPECT_EQ(fake.services.count("ZJOrvaneRelay"), 1u);
        expectClosedInReverse(fake.calls());
    }
}

// What is in place after an install that ended early.
enum class Left { nothing, copy, registered, registeredWithSecret, running };

// Compares by the order of the Left values, each of which includes all that the earlier ones
// leave. A new value has to be placed where that still holds, or the >= tests below go wrong.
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

// ZJO_RELAY_PREVIOUS_SECRET set where install runs: stored right after the
// secret, in the same protected key with its own value and entropy; a
// failure to store it fails the install before the service starts. An
// install without it leaves no previous secret of an older installation.
TEST_F(Install, PreviousSecretStoredBesideTheSecret) {
    o.env.previousSecret = "the secret before";
    ASSERT_TRUE(run());
    const auto calls = api.calls();
    const auto stored = std::find(calls.begin(), calls.end(), "StoreSecret ZJOrvaneRelay");
    ASSERT_NE(stored, calls.end());
    ASSERT_LT(stored + 2, calls.end());
    EXPECT_EQ(stored[1], "StoreSecret ZJOrvaneRelay/previous");
    EXPECT_EQ(stored[2], "StartServiceW sc3");
    EXPECT_EQ(api.secrets["ZJOrvaneRelay"], kSecret);
    EXPECT_EQ(api.secrets["ZJOrvaneRelay/previous"], "the secret before");
    EXPECT_EQ(api.services["ZJOrvaneRelay"].config.binaryPathName.find("the secret before"), std::string::npos);
    // The secret's place (WhatItLeaves) but for its name, value and entropy.
    platform::SecretPlace place = api.secretPlaces["ZJOrvaneRelay"];
    place.service = "ZJOrvaneRelay/previous";
    place.valueName = "PreviousSharedSecret";
    place.entropy = "ZJOrvaneRelay previous shared secret";
    EXPECT_EQ(api.secretPlaces["ZJOrvaneRelay/previous"], place);

    // The same install with that store failing: its error, the service registered with its secret, not started.
    std::size_t counted = 0;
    for (auto c = calls.begin(); c <= stored + 1; ++c)
        if (!c->starts_with("CloseServiceHandle") && !c->starts_with("RegCloseKey")) ++counted;
    FakeWindowsApi failing;
    failing.files[kSelf] = api.files[kSelf];
    failing.failNthCall(static_cast<int>(counted));
    std::ostringstream printed;
    const auto result = install(failing, o, printed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "StoreSecret failed");
    EXPECT_EQ(failing.calls()[static_cast<std::size_t>(stored - calls.begin()) + 1],
              "StoreSecret ZJOrvaneRelay/previous !failed");
    expectLeft(failing, Left::registeredWithSecret);
    EXPECT_TRUE(printed.str().empty());

    // Installed again without the variable: the old previous secret went with the old service.
    o.env.previousSecret.clear();
    api.busyFiles.insert(kTarget);
    api.modulePath = "C:\\Users\\admin\\Desktop\\zjorvane-relay.exe";
    api.files[api.modulePath] = api.files[kSelf];
    ASSERT_TRUE(run());
    EXPECT_EQ(api.secrets.count("ZJOrvaneRelay/previous"), 0u);
    EXPECT_EQ(api.secretPlaces.count("ZJOrvaneRelay/previous"), 0u);
    EXPECT_EQ(api.secrets["ZJOrvaneRelay"], kSecret);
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
        {"RegOpenKeyExW HKLM\\SYSTEM", "read the service's Environment value: RegOpenKeyExW failed" + hint,
         Left::nothing},
        {"RegOpenKeyExW HKLM\\SOFTWARE",
         "read the Environment value kept by an earlier install: RegOpenKeyExW failed" + hint, Left::nothing},
        {"CreateDirectoryW", "", Left::running},
        {"GetFileInformationByHandle C:\\Users", "", Left::running},
        {"GetFileInformationByHandle C:\\Program", "", Left::running},
        {"ReadFile", std::string("open ") + kSelf + ": ReadFile failed", Left::nothing},
        {"WriteFile", std::string("copy to ") + kFolder + ": open " + kStaged + ": WriteFile failed" + hint,
         Left::nothing},
        {"MoveFileExW",
         std::string("copy to ") + kFolder + ": move " + kTarget + " to " + kAside + ": MoveFileExW failed" + hint,
         Left::nothing},
        {"MoveFileExW",
         std::string("copy to ") + kFolder + ": move " + kStaged + " to " + kTarget + ": MoveFileExW failed" + hint,
         Left::nothing},
        {"OpenSCManagerW", "", Left::running},  // the uninstall of an old service
        {"OpenServiceW", "", Left::running},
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
        {"QueryServiceStatus", "query the service: QueryServiceStatus failed", Left::running},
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
        EXPECT_EQ(fake.files.count(kStaged) + fake.files.count(kAside), 0u) << "no temporary file stays";
        if (step.call.ends_with("description")) {
            // The new service is deleted again, its handle closed before the manager's.
            const std::vector<std::string> tail(calls.end() - 3, calls.end());
            EXPECT_EQ(tail, (std::vector<std::string>{"DeleteService sc3", "CloseServiceHandle sc3",
                                                      "CloseServiceHandle sc2"}));
        }
    }
}

// The new service gets the old one's Environment value before it starts,
// and nothing else of the old service; nothing stays in the program's key.
TEST_F(Install, CarriesTheOldServicesEnvironmentOver) {
    oldService();
    oldSettings();
    ASSERT_TRUE(run());
    EXPECT_EQ(api.registry[kServiceKey], (std::map<std::string, RegValue>{{"Environment", kEnvironment}}));
    EXPECT_EQ(api.registry.count(std::string(kServiceKey) + "\\Parameters"), 0u);
    EXPECT_EQ(api.registry.count(kKeptKey), 0u);
    const auto calls = api.calls();
    const auto at = [&](std::string_view start) {
        return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(start); });
    };
    // Kept in the program's key before the old service goes, set on the new
    // one after its description and before its start, then dropped.
    const auto keep = at("RegCreateKeyExW HKLM\\SOFTWARE\\ZJ Orvane Relay 2");
    const auto removal = at("ControlService");
    const auto set = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
        return c.starts_with("RegSetValueExW") && c.ends_with(" Environment");
    });
    ASSERT_NE(keep, calls.end());
    EXPECT_LT(keep, removal);
    EXPECT_LT(at("ChangeServiceConfig2W sc"),
              at("RegOpenKeyExW HKLM\\SYSTEM\\CurrentControlSet\\Services\\ZJOrvaneRelay 2"));
    const auto setOnService = std::find_if(set + 1, calls.end(), [](const std::string& c) {
        return c.starts_with("RegSetValueExW") && c.ends_with(" Environment");
    });
    ASSERT_NE(setOnService, calls.end());
    EXPECT_LT(setOnService, at("StartServiceW"));
    EXPECT_LT(setOnService, at("RegDeleteKeyW HKLM SOFTWARE\\ZJ Orvane Relay"));
    expectClosedInReverse(calls);
}

TEST_F(Install, AnOldServiceWithoutEnvironmentGivesNone) {
    oldService();
    api.registry[kServiceKey]["ImagePath"] = RegValue::ExpandSz("C:\\old\\zjorvane-relay.exe");
    ASSERT_TRUE(run());
    EXPECT_TRUE(api.registry[kServiceKey].empty());
    EXPECT_EQ(api.registry.count(kKeptKey), 0u);
    for (const auto& c : api.calls()) EXPECT_FALSE(c.starts_with("RegSetValueExW") && c.ends_with(" Environment")) << c;
}

// The old service's process has not ended (the stop did not take): it is
// only marked for deletion and the creation is refused. Its settings wait in
// the program's key, even after the old service and its key are gone, and
// the next install gives them to the new service.
TEST_F(Install, CreationRefusedWhileTheOldServiceIsStillMarkedForDeletion) {
    oldService();
    oldSettings();
    api.failCall("ControlService");
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "the specified service has been marked for deletion");
    EXPECT_TRUE(api.files.count(kTarget)) << "the copy is in place";
    EXPECT_TRUE(api.openHandles().empty());
    EXPECT_EQ(api.registry[kKeptKey], (std::map<std::string, RegValue>{{"Environment", kEnvironment}}));

    // Run again while it is still marked: refused again, nothing lost.
    ASSERT_FALSE(run());
    EXPECT_EQ(api.registry[kKeptKey]["Environment"], kEnvironment);

    oldProcessEnds(api);
    ASSERT_EQ(api.registry.count(kServiceKey), 0u);
    ASSERT_TRUE(run()) << "after the old service is gone";
    EXPECT_EQ(api.registry[kServiceKey], (std::map<std::string, RegValue>{{"Environment", kEnvironment}}));
    EXPECT_EQ(api.registry.count(kKeptKey), 0u);
}

// An upgrade whose every call fails in turn: wherever it stops, the old
// settings are in the old service's key or in the program's (an early
// failure changes neither), and the next install, once the old process has
// ended, gives them to the new service.
TEST_F(Install, AFailureMidwayLeavesTheOldSettingsForTheNextInstall) {
    std::size_t counted = 0;
    {
        oldService();
        oldSettings();
        ASSERT_TRUE(run());
        for (const auto& c : api.calls())
            if (!c.starts_with("CloseServiceHandle") && !c.starts_with("RegCloseKey")) ++counted;
    }
    for (std::size_t n = 1; n <= counted; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        FakeWindowsApi fake;
        fake.files[kSelf] = {'M', 'Z'};
        fake.services["ZJOrvaneRelay"].running = true;
        fake.registry[kServiceKey]["Environment"] = kEnvironment;
        fake.failNthCall(static_cast<int>(n));
        std::ostringstream printed;
        const auto result = install(fake, o, printed);
        expectClosedInReverse(fake.calls());
        const bool inService = fake.registry[kServiceKey].count("Environment") != 0;
        const bool kept = fake.registry.count(kKeptKey) != 0 && fake.registry[kKeptKey].count("Environment") != 0;
        EXPECT_TRUE(inService || kept);
        if (inService) {
            EXPECT_EQ(fake.registry[kServiceKey]["Environment"], kEnvironment);
        }
        if (kept) {
            EXPECT_EQ(fake.registry[kKeptKey]["Environment"], kEnvironment);
        }
        if (!result && fake.files.count(kTarget) == 0) {
            // Stopped before the copy: the old service as it was, nothing kept.
            EXPECT_FALSE(fake.services["ZJOrvaneRelay"].markedForDeletion);
            EXPECT_FALSE(kept);
        }

        // The next install, with nothing failing.
        fake.failNthCall(0);
        oldProcessEnds(fake);
        std::ostringstream again;
        ASSERT_TRUE(install(fake, o, again)) << "the next install";
        EXPECT_EQ(fake.registry[kServiceKey]["Environment"], kEnvironment);
        EXPECT_EQ(fake.registry.count(kKeptKey), 0u);
    }
}

// Sets the state of the fake directly and makes no Windows call, so the recorded calls and the
// handle numbers of the test start with uninstall itself.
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
        auto expected = kUninstallCalls;
        expected.push_back(kDropKept);
        EXPECT_EQ(api.calls(), expected);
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
                                                     "CloseServiceHandle sc1", kDropKept}));
}

TEST(Uninstall, OpenServiceFailuresOtherThanNoSuchService) {
    FakeWindowsApi api;
    installed(api, true);
    // Error 6 comes back with its code and its text unchanged. It has no administrator hint,
    // unlike the default failure of the same call in the Failures table.
    api.failCall("OpenServiceW", platform::winError(6, "the handle is invalid"));
    const auto result = uninstall(api);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "the handle is invalid");
    EXPECT_EQ(result.error().code.value(), 6);
    EXPECT_EQ(api.services.count("ZJOrvaneRelay"), 1u);
    EXPECT_EQ(api.registry.count(kSourceKey), 1u);
    expectClosedInReverse(api.calls());
}

TEST(Uninstall, Failures) {
    struct Case {
        const char* failing;
        std::string error;  // "" for success
        // What remains afterwards, one flag each for the service, its event source and its secret.
        // They differ because uninstall goes on after some failures and stops at others.
        bool serviceLeft, sourceLeft, secretLeft;
    };
    // A failed stop, event source removal or secret removal is passed over, so uninstall still
    // succeeds and removes the rest. The secret goes only after DeleteService has worked; removed
    // earlier, a failed deletion would leave a service without its secret.
    const Case cases[] = {
        // Connecting: the service manager's error, without a hint; nothing changed.
        {"OpenSCManagerW", "OpenSCManagerW failed", true, true, true},
        // Opening the service: its error, with the hint for access denied;
        // nothing changed. Only a service that does not exist is nothing to remove.
        {"OpenServiceW", "OpenServiceW failed (run this from an administrator prompt)", true, true, true},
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
        // This leaves the two cases that fail before the service is open, connecting and opening.
        // A failed stop ends in a marked service by design, so it is excluded.
        if (c.serviceLeft && std::string_view(c.failing) != "DeleteService" &&
            std::string_view(c.failing) != "ControlService") {
            EXPECT_FALSE(api.services["ZJOrvaneRelay"].markedForDeletion);
        }
        expectClosedInReverse(api.calls());
    }
}

}  // namespace
