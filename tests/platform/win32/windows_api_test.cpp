// The real Windows layer, run under Wine (or on Windows): registry, the stored
// secret and its access list, files and their identity, the process list,
// the event source and the dispatcher outside the service manager.
#include "platform/windows_api.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/arguments.hpp"
#include "service/install.hpp"
#include "service/is_service.hpp"
#include "service/secret.hpp"
#include "service/service_host.hpp"

namespace {

using namespace zjo;
using platform::kLocalMachine;
using platform::RegValue;

platform::WindowsApi& api() { return platform::win32Api(); }

// Converts UTF-8 to UTF-16. The buffer is large enough for all input, since UTF-16 needs no more
// units than UTF-8 has bytes. The length is passed explicitly, so n counts no closing NUL and the
// resize leaves just the text; an empty string makes the call return 0 and gives an empty result.
std::wstring wide(const std::string& s) {
    std::wstring w(s.size() * 2 + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), w.data(),
                                      static_cast<int>(w.size()));
    w.resize(static_cast<std::size_t>(n));
    return w;
}

// Reads a value with the plain Windows calls instead of the layer under test, so that a mistake
// shared by the layer's writing and reading can't hide. The first query asks for the size and the
// second fetches that many bytes. A key that can't be opened gives an empty vector and leaves type
// as it was.
std::vector<BYTE> queryValue(const std::wstring& key, const wchar_t* name, DWORD& type) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return {};
    DWORD size = 0;
    RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size);
    RegQueryValueExW(k, name, nullptr, &type, data.data(), &size);
    RegCloseKey(k);
    return data;
}

// GetTempPathW ends the path with a backslash, so callers append a name directly.
std::string tempFolder() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, buf);
    std::string out;
    for (DWORD i = 0; i < n; ++i) out.push_back(static_cast<char>(buf[i]));  // ASCII under Wine's prefix
    return out;
}

// Writes one value of each kind through the layer, checks the raw bytes with queryValue, then
// reads them back through the layer and deletes the keys. Both directions are needed: the raw
// check pins the stored format, the second reading pins the layer's own decoding.
TEST(Win32Registry, RoundTrip) {
    // Leftovers of an earlier run would make existed true below, so both keys are deleted first
    // and the results ignored. The child goes before its parent because RegDeleteKeyW refuses a
    // key that still has subkeys.
    constexpr const char* kKey = "SOFTWARE\\ZJOrvaneRelayTest";
    (void)api().regDeleteKey(kLocalMachine, std::string(kKey) + "\\Child");
    (void)api().regDeleteKey(kLocalMachine, kKey);

    auto parent = api().regCreateKey(kLocalMachine, kKey, KEY_ALL_ACCESS);
    ASSERT_TRUE(parent) << parent.error().text;
    EXPECT_FALSE(parent->existed);
    {
        // The block limits the life of this handle, so the key is closed before it is opened a
        // second time. KEY_SET_VALUE is all that writing needs.
        auto child = api().regCreateKey(parent->key.get(), "Child", KEY_SET_VALUE);
        ASSERT_TRUE(child) << child.error().text;
        EXPECT_FALSE(child->existed);
        ASSERT_TRUE(api().regSetValue(child->key.get(), "Number", RegValue::Dword(7)));
        ASSERT_TRUE(api().regSetValue(child->key.get(), "Path", RegValue::ExpandSz("%SystemRoot%\\x \u2192.exe")));
        RegValue blob;
        blob.type = RegValue::Type::binary;
        blob.binary = {0, 1, 2, 0xFF};
        ASSERT_TRUE(api().regSetValue(child->key.get(), "Blob", blob));
        ASSERT_TRUE(api().regSetValue(child->key.get(), "Env", RegValue::MultiSz({"A=1", "B=\u2192 x"})));
        ASSERT_TRUE(api().regSetValue(child->key.get(), "None", RegValue::MultiSz({})));
    }
    // Creating a key that is already there opens it and reports so through existed; it is not an
    // error.
    auto again = api().regCreateKey(parent->key.get(), "Child", KEY_SET_VALUE);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->existed) << "REG_OPENED_EXISTING_KEY";
    again->key.reset();

    const std::wstring child = L"SOFTWARE\\ZJOrvaneRelayTest\\Child";
    DWORD type = 0;
    auto number = queryValue(child, L"Number", type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    // A REG_DWORD is stored with its low byte first, so 7 is 7, 0, 0, 0.
    EXPECT_EQ(number, (std::vector<BYTE>{7, 0, 0, 0}));
    auto path = queryValue(child, L"Path", type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    const std::wstring expected = L"%SystemRoot%\\x \u2192.exe";
    // The text has 20 UTF-16 units, so with its NUL the value takes (20 + 1) * 2 = 42 bytes. The
    // variable is stored by name, not expanded. The size is asserted first because the next line
    // reads up to the NUL.
    ASSERT_EQ(path.size(), (expected.size() + 1) * 2) << "with its closing NUL";
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(path.data())), expected);
    auto blob = queryValue(child, L"Blob", type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(blob, (std::vector<BYTE>{0, 1, 2, 0xFF}));
    auto env = queryValue(child, L"Env", type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // The length must be given, as the literal holds NULs: 3 units and a NUL, 5 units and a NUL,
    // then the NUL that ends the list, 11 in all.
    const std::wstring texts(L"A=1\0B=\u2192 x\0\0", 11);
    ASSERT_EQ(env.size(), texts.size() * 2) << "each text's NUL and one more";
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(env.data()), texts.size()), texts);

    // And read back through the layer, each as it was written.
    {
        auto reading = api().regOpenKey(parent->key.get(), "Child", KEY_QUERY_VALUE);
        ASSERT_TRUE(reading) << reading.error().text;
        RegValue blobValue;
        blobValue.type = RegValue::Type::binary;
        blobValue.binary = {0, 1, 2, 0xFF};
        // The same values as written above, kept in step by hand. The empty list is included
        // because it has to come back as an empty list and not as an error or as one empty text.
        const std::pair<const char*, RegValue> written[] = {
            {"Number", RegValue::Dword(7)},
            {"Path", RegValue::ExpandSz("%SystemRoot%\\x \u2192.exe")},
            {"Blob", blobValue},
            {"Env", RegValue::MultiSz({"A=1", "B=\u2192 x"})},
            {"None", RegValue::MultiSz({})},
        };
        for (const auto& [name, value] : written) {
            SCOPED_TRACE(name);
            const auto read = api().regQueryValue(reading->get(), name);
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(*read, value);
        }
        // An absent value and, further down, an absent key both carry ERROR_FILE_NOT_FOUND, which
        // tells them apart from a refusal of access.
        const auto missing = api().regQueryValue(reading->get(), "Missing");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code.value(), ERROR_FILE_NOT_FOUND);
    }

    ASSERT_TRUE(api().regDeleteKey(parent->key.get(), "Child"));
    auto gone = api().regOpenKey(parent->key.get(), "Child", KEY_READ);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code.value(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(gone.error().text.empty()) << "the system's message";
    // Windows removes a deleted key only once its last handle is closed, so the parent's handle is
    // released before the key is deleted.
    parent->key.reset();
    ASSERT_TRUE(api().regDeleteKey(kLocalMachine, kKey));
}

// Follows a secret from absent to stored, replaced, read and deleted, and looks at the registry
// directly for what the layer's own reading can't show: that the value is encrypted and who may
// open the key. The steps build on each other, so their order matters.
TEST(Win32StoredSecret, ProtectedRoundTrip) {
    const auto place = service::secretPlace("ZJOrvaneRelayTest");
    // Spelled out here and not taken from place, so that the test also pins where the secret is
    // kept.
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\ZJOrvaneRelayTest\\Parameters";
    // The arrow and the quotes check that the text survives unchanged; the digits at the end are
    // what the search of the sealed bytes looks for.
    const std::string secret = "top \u2192 secret \"value\" 12345";
    (void)api().deleteSecret(place);
    EXPECT_FALSE(api().readSecret(place)) << "none stored yet";

    ASSERT_TRUE(api().storeSecret(place, "first"));
    ASSERT_TRUE(api().storeSecret(place, secret)) << "replaces the one before";
    auto back = api().readSecret(place);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, secret);

    // The entropy is part of the seal: without it the blob does not open.
    auto otherEntropy = place;
    otherEntropy.entropy = "another program's entropy";
    EXPECT_FALSE(api().readSecret(otherEntropy));

    // Encrypted at rest: neither the text nor its UTF-16 form is in the value.
    DWORD type = 0;
    const auto sealed = queryValue(key, L"SharedSecret", type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    ASSERT_FALSE(sealed.empty());
    const std::string raw(sealed.begin(), sealed.end());
    EXPECT_EQ(raw.find("12345"), std::string::npos);
    const std::wstring w = wide("12345");
    // The five digits as UTF-16 are ten bytes, each digit followed by a zero byte, so a search for
    // the narrow text would miss them.
    const std::string rawWide(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    EXPECT_EQ(raw.find(rawWide), std::string::npos);

    // Only SYSTEM and the Administrators, nothing inherited.
    HKEY k = nullptr;
    // READ_CONTROL is the right needed to read the access list. The first query below only asks
    // for the size, and its result is not checked because it fails for want of a buffer.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, READ_CONTROL, &k), ERROR_SUCCESS);
    DWORD size = 0;
    RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<BYTE> sd(size);
    ASSERT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, sd.data(), &size), ERROR_SUCCESS);
    RegCloseKey(k);
    wchar_t* sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &sddl, nullptr));
    // P keeps out entries inherited from the parent key. Each entry allows (A) full key access
    // (KA), to SYSTEM (SY) and to the built-in Administrators (BA). The whole text is compared, so
    // an added entry or another order fails too.
    EXPECT_STREQ(sddl, L"D:P(A;;KA;;;SY)(A;;KA;;;BA)");
    // The conversion allocates the text with LocalAlloc, and the caller must free it.
    LocalFree(sddl);

    // The previous secret in the same key, each value reading back as its own.
    const auto previous = service::previousSecretPlace("ZJOrvaneRelayTest");
    EXPECT_FALSE(api().readSecret(previous)) << "none stored yet";
    ASSERT_TRUE(api().storeSecret(previous, "the one before"));
    // value_or turns a failed read into an ordinary mismatch; dereferencing the result would be
    // undefined when there is no value.
    EXPECT_EQ(api().readSecret(previous).value_or(""), "the one before");
    EXPECT_EQ(api().readSecret(place).value_or(""), secret);
    EXPECT_FALSE(queryValue(key, L"PreviousSharedSecret", type).empty());

    // Deleting the secret deletes its key, the previous one with it.
    ASSERT_TRUE(api().deleteSecret(place));
    EXPECT_FALSE(api().readSecret(place));
    EXPECT_FALSE(api().readSecret(previous));
    // Tidies up the service key above Parameters. RegDeleteKeyW would refuse while Parameters was
    // still there.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\ZJOrvaneRelayTest");
}

// Windows can name one file in several ways, so sameFile has to go by the file and not by its
// path. The test writes one file, gathers spellings of its path and expects each to match, then
// expects a second file and a missing one not to.
TEST(Win32Files, SameFileWithTwoSpellings) {
    const std::string folder = tempFolder() + "zjo files test\\nested\\deeper";
    ASSERT_TRUE(api().createDirectories(folder)) << "every missing parent";
    ASSERT_TRUE(api().createDirectories(folder)) << "an existing folder is no error";
    const std::string file = folder + "\\Relay Copy.exe";
    const std::vector<std::uint8_t> data = {'M', 'Z', 0, 1, 2, 3, 0xFF};
    ASSERT_TRUE(api().writeFile(file, data));
    auto back = api().readFile(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    // Replacing the contents, shorter this time.
    ASSERT_TRUE(api().writeFile(file, std::vector<std::uint8_t>{'M', 'Z'}));
    // Two bytes, not seven: a shorter write must not leave the old tail behind.
    EXPECT_EQ(api().readFile(file)->size(), 2u);

    std::string upper = file;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string slashes = file;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    // Goes up from deeper and down into it again, so it names the same file only once the dots are
    // resolved.
    const std::string dotted = folder + "\\..\\deeper\\.\\Relay Copy.exe";
    std::vector<std::string> spellings{file, upper, slashes, dotted};
    // The 8.3 name, where the file system has one.
    wchar_t shortName[MAX_PATH];
    // On success the result is the length without the NUL; 0 means failure, and a buffer too small
    // gives the size needed. Hence both bounds in the test below.
    const DWORD n = GetShortPathNameW(wide(file).c_str(), shortName, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        std::string s;
        for (DWORD i = 0; i < n; ++i) s.push_back(static_cast<char>(shortName[i]));
        if (s != file) spellings.push_back(s);
    }
    for (const auto& other : spellings) {
        SCOPED_TRACE(other);
        EXPECT_TRUE(service::sameFile(api(), file, other));
    }
    const std::string second = folder + "\\other.exe";
    ASSERT_TRUE(api().writeFile(second, data));
    EXPECT_FALSE(service::sameFile(api(), file, second));
    // A path that can't be opened equals nothing, whichever side it is on.
    EXPECT_FALSE(service::sameFile(api(), file, folder + "\\missing.exe"));
    EXPECT_FALSE(service::sameFile(api(), folder + "\\missing.exe", file));

    auto missing = api().readFile(folder + "\\missing.exe");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("open " + folder + "\\missing.exe: ")) << missing.error().text;
}

TEST(Win32Process, OwnPathAndTheProcessList) {
    auto self = api().moduleFileName();
    ASSERT_TRUE(self);
    // The name of the test program is fixed here and again in the process list below, so renaming
    // the build target means changing both.
    EXPECT_TRUE(self->ends_with("platform_win32_test.exe")) << *self;
    EXPECT_TRUE(api().fileIdentity(*self));

    auto basic = api().queryInformationProcess();
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->uniqueProcessId, GetCurrentProcessId());

    // The same walk isService makes, over the real list: this process is in it.
    std::vector<std::uint64_t> words(0x42000 / 8);
    platform::NtQueryResult r;
    // The size needed isn't known beforehand, and processes may start between two calls, so the
    // query is repeated until the list fits. returnLength is rounded up to whole 8-byte words:
    // 4097 bytes need (4097 + 7) / 8 = 513 words. The buffer is made of 64-bit words to keep the
    // records aligned.
    for (;;) {
        std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 8);
        r = api().querySystemProcessInformation(bytes);
        if (r.status != platform::kStatusInfoLengthMismatch) break;
        words.assign((r.returnLength + 7) / 8, 0);
    }
    ASSERT_EQ(r.status, 0u);
    // The whole buffer is passed, not just the part the query filled, so the parser has to find
    // the end of the list from the records themselves.
    auto list = service::parseProcessList({reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 8});
    ASSERT_TRUE(list);
    bool found = false, servicesExe = false;
    for (const auto& p : *list) {
        if (p.pid == GetCurrentProcessId()) {
            found = true;
            std::u16string lower = p.imageName;
            // The list may give the name in another case than the file was built with, so it is
            // lowered before comparing.
            for (auto& c : lower) c = static_cast<char16_t>(std::towlower(c));
            EXPECT_EQ(lower, u"platform_win32_test.exe");
        }
        servicesExe = servicesExe || service::isServicesExe(p.imageName);
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(servicesExe) << "Wine runs its own services.exe";
    // Started from a console (or CTest), never by the service manager.
    EXPECT_FALSE(service::isService(api()));
}

TEST(Win32EventLog, ReportsAndRefusesNul) {
    auto source = api().registerEventSource("ZJOrvaneRelayTest");
    ASSERT_TRUE(source) << source.error().text;
    EXPECT_TRUE(api().reportEvent(source->get(), {4, 0, 1, "2026/12/21 09:04:51 relay: a test line\n"}));
    // The explicit length keeps the NUL inside the string. The Windows call takes NUL-terminated
    // texts and would log only the "a", so the layer has to report an error instead.
    auto nul = api().reportEvent(source->get(), {4, 0, 1, std::string("a\0b", 3)});
    EXPECT_FALSE(nul);
}

TEST(Win32Dispatcher, OutsideTheServiceManagerFailsAtOnce) {
    // Set only if the dispatcher starts the service body, which must not happen when connecting to
    // the service manager fails.
    bool ran = false;
    const auto r = service::runDispatcher(api(), "ZJOrvaneRelayTest",
                                          [&](const std::vector<std::string>&, service::RequestQueue&,
                                              service::StatusQueue&) {
                                              ran = true;
                                              return service::ExitPair{};
                                          });
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT; Wine gives it after a wait of
    // about ten seconds, Windows at once.
    EXPECT_EQ(r.error().code.value(), 1063) << r.error().text;
}

TEST(Win32Arguments, FromTheUtf16CommandLine) {
    // With ASCII arguments (CTest's) both readings agree; beyond ASCII only
    // the UTF-16 command line keeps them.
    const auto args = platform::programArguments(__argc, __argv);
    EXPECT_EQ(args, std::vector<std::string>(__argv + 1, __argv + __argc));
}

// Run by the test below in a process of its own, with an argument beyond ASCII.
TEST(Win32Arguments, ChildSeesUtf8) {
    // With no buffer the call returns the size needed, NUL included, so a variable set to "1"
    // gives 2 and an unset one gives 0.
    if (GetEnvironmentVariableW(L"ZJO_ARGUMENTS_CHILD", nullptr, 0) == 0) GTEST_SKIP() << "only as a child";
    const auto args = platform::programArguments(__argc, __argv);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), "-secret=caf\u00e9 \u2192 \"x\"");
    // A status of its own, so that a child that ran no test cannot pass.
    if (!HasFailure()) std::exit(42);
}

// Starts this same program again with a filter for the test above and an argument that a narrow
// command line might not hold. The child does the comparing; only its exit status comes back.
TEST(Win32Arguments, BeyondAsciiInAChild) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The path is quoted because it may contain spaces, and the inner quotes are escaped so that
    // the child sees them as part of the argument. The line must be a writable string, since
    // CreateProcessW may change the buffer it is given.
    std::wstring line = L"\"" + std::wstring(self) +
                        L"\" --gtest_filter=Win32Arguments.ChildSeesUtf8 \"-secret=caf\u00e9 \u2192 \\\"x\\\"\"";
    // The child inherits this environment, so the variable is set before it starts. It is removed
    // straight after, or ChildSeesUtf8 would no longer be skipped if it ran later in this process.
    SetEnvironmentVariableW(L"ZJO_ARGUMENTS_CHILD", L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL made = CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"ZJO_ARGUMENTS_CHILD", nullptr);
    ASSERT_TRUE(made);
    WaitForSingleObject(pi.hProcess, 60000);
    // A starting value other than 42, so that a failed query can't pass. A child still running
    // after the minute's wait reports STILL_ACTIVE, which fails as well.
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 42u);
}

}  // namespace
