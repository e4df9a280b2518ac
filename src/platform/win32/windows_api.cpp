// The Windows layer over the real system: each method converts its texts to
// UTF-16, makes its call and turns a failure into an Error with the system's
// message. Nothing here decides what a result means.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/arguments.hpp"
#include "platform/process_list_layout.hpp"
#include "platform/win32/secret_store.hpp"
#include "platform/win32/text.hpp"
#include "platform/windows_api.hpp"

namespace zjo::platform {
namespace {

// The layout the portable process-list reader expects.
static_assert(sizeof(void*) == 8, "the process-list layout is that of a 64-bit process");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, NextEntryOffset) == process_list::kNextEntryOffset);
// Length is the first member of UNICODE_STRING, so the name's length sits at 56 itself; Buffer
// comes 8 bytes further, after two USHORTs and padding: 56 + 8 = 64.
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) == process_list::kImageNameLength);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) + offsetof(UNICODE_STRING, Buffer) ==
              process_list::kImageNameBuffer);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == process_list::kUniqueProcessId);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, SessionId) == process_list::kSessionId);

// The portable constants are Windows' own.
static_assert(kScManagerAllAccess == SC_MANAGER_ALL_ACCESS && kServiceAllAccess == SERVICE_ALL_ACCESS);
static_assert(kKeyQueryValue == KEY_QUERY_VALUE && kKeySetValue == KEY_SET_VALUE &&
              kKeyCreateSubKey == KEY_CREATE_SUB_KEY);
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND && kErrorPathNotFound == ERROR_PATH_NOT_FOUND &&
              kErrorAccessDenied == ERROR_ACCESS_DENIED && kErrorInvalidHandle == ERROR_INVALID_HANDLE &&
              kErrorInvalidData == ERROR_INVALID_DATA && kErrorSharingViolation == ERROR_SHARING_VIOLATION &&
              kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST &&
              kErrorServiceNotActive == ERROR_SERVICE_NOT_ACTIVE &&
              kErrorExceptionInService == ERROR_EXCEPTION_IN_SERVICE &&
              kErrorServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR &&
              kErrorServiceMarkedForDelete == ERROR_SERVICE_MARKED_FOR_DELETE &&
              kErrorServiceExists == ERROR_SERVICE_EXISTS);
static_assert(kServiceWin32OwnProcess == SERVICE_WIN32_OWN_PROCESS && kServiceAutoStart == SERVICE_AUTO_START &&
              kServiceErrorIgnore == SERVICE_ERROR_IGNORE);
static_assert(kStopped == SERVICE_STOPPED && kStartPending == SERVICE_START_PENDING &&
              kStopPending == SERVICE_STOP_PENDING && kRunning == SERVICE_RUNNING);
static_assert(kControlStop == SERVICE_CONTROL_STOP && kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(kAcceptStopShutdown == (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
static_assert(kScActionRestart == SC_ACTION_RESTART);
static_assert(kEventLogErrorType == EVENTLOG_ERROR_TYPE && kEventLogWarningType == EVENTLOG_WARNING_TYPE &&
              kEventLogInformationType == EVENTLOG_INFORMATION_TYPE);

// PROCESS_BASIC_INFORMATION with its fields named.
struct BasicInformation {
    LONG ExitStatus;
    PVOID PebBaseAddress;
    ULONG_PTR AffinityMask;
    LONG BasePriority;
    ULONG_PTR UniqueProcessId;
    ULONG_PTR InheritedFromUniqueProcessId;
};
// In a 64-bit build each LONG is padded to 8 bytes before the pointer-sized field after it, so six
// fields take 6 * 8 = 48 bytes.
static_assert(sizeof(BasicInformation) == 48);

using win32::contextError;
using win32::lastError;
using win32::toUtf8;
using win32::toWide;
using win32::winError;

// Empty text is passed as no value.
const wchar_t* orNull(const std::wstring& w) { return w.empty() ? nullptr : w.c_str(); }

// kLocalMachine is a marker, swapped here for the predefined key; other values are cast back to
// the handle that raw made them from.
HKEY hkey(RawHandle h) { return h == kLocalMachine ? HKEY_LOCAL_MACHINE : reinterpret_cast<HKEY>(h); }
SC_HANDLE sc(RawHandle h) { return reinterpret_cast<SC_HANDLE>(h); }
RawHandle raw(const void* p) { return reinterpret_cast<RawHandle>(p); }

// The registry functions return their error code instead of setting the thread's last error, so
// their results come through here and not through lastError.
Status regResult(LSTATUS rc) {
    if (rc != ERROR_SUCCESS) return std::unexpected(winError(static_cast<DWORD>(rc)));
    return {};
}

// The owner of the files the calls below open.
struct FileTraits {
    using type = HANDLE;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE and not with null, so this is the
    // value that makes the owner test false and skip the close.
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { CloseHandle(h); }
};
using File = win32::Unique<FileTraits>;

// The dispatcher calls back through plain functions; one service per process.
ServiceMain gServiceMain;
ControlHandler gControlHandler;

// Runs on the thread the dispatcher starts for the service. gServiceMain must be set by then,
// which startServiceCtrlDispatcher sees to. The arguments keep the system's order, with the
// service name first.
void WINAPI serviceMainEntry(DWORD argc, LPWSTR* argv) {
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(toUtf8(argv[i]));
    gServiceMain(std::move(args));
}

DWORD WINAPI controlHandlerEntry(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    return gControlHandler(control, eventType, reinterpret_cast<std::uintptr_t>(eventData));
}

class Win32Api final : public WindowsApi {
public:
    Result<ProcessBasicInformation> queryInformationProcess() override {
        BasicInformation info{};
        ULONG length = 0;
        const NTSTATUS st = NtQueryInformationProcess(GetCurrentProcess(), static_cast<PROCESSINFOCLASS>(0), &info,
                                                      sizeof info, &length);
        // An NTSTATUS with the top bit set is negative and means failure. It is translated to a
        // Win32 code because winError looks up messages for those.
        if (st < 0) return std::unexpected(winError(RtlNtStatusToDosError(st)));
        return ProcessBasicInformation{info.UniqueProcessId, info.InheritedFromUniqueProcessId};
    }

    // The status goes back raw, not as an Error: when the buffer is too small, the caller needs
    // both that status and the length the system reports to choose a bigger one.
    NtQueryResult querySystemProcessInformation(std::span<std::uint8_t> buffer) override {
        ULONG length = 0;
        const NTSTATUS st = NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                                     static_cast<ULONG>(buffer.size()), &length);
        return {static_cast<std::uint32_t>(st), length};
    }

    Result<std::string> moduleFileName() override {
        std::wstring buf(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
            if (n == 0) return std::unexpected(lastError());
            // A truncated name returns the full buffer size, so only n below that size proves the
            // name whole. A name of 300 characters does not fit in 260 and does after one
            // doubling, to 520.
            if (n < buf.size()) return toUtf8({buf.data(), n});
            buf.resize(buf.size() * 2);
        }
    }

    std::string environmentVariable(std::string_view name) override {
        // The qualifier is needed: unqualified, the name would find this method itself and, as
        // std::string converts to string_view, call it without end.
        return platform::environmentVariable(std::string(name));
    }

    Status createDirectories(std::string_view path) override {
        ZJO_TRY_ASSIGN_WRAP(auto w, toWide(path), "mkdir " + std::string(path));
        return makeDirectories(w, std::string(path));
    }

    Result<std::vector<std::uint8_t>> readFile(std::string_view path) override {
        const std::string p(path);
        ZJO_TRY_ASSIGN_WRAP(auto w, toWide(path), "open " + p);
        File f(CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f) return std::unexpected(contextError("open " + p, GetLastError()));
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(f.get(), &size)) return std::unexpected(contextError("read " + p, GetLastError()));
        std::vector<std::uint8_t> data(static_cast<std::size_t>(size.QuadPart));
        std::size_t at = 0;
        while (at < data.size()) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - at, 1u << 30));
            if (!ReadFile(f.get(), data.data() + at, want, &got, nullptr))
                return std::unexpected(contextError("read " + p, GetLastError()));
            if (got == 0) break;
            at += got;
        }
        data.resize(at);
        return data;
    }

    Status writeFile(std::string_view path, std::span<const std::uint8_t> data) override {
        const std::string p(path);
        ZJO_TRY_ASSIGN_WRAP(auto w, toWide(path), "open " + p);
        File f(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f) return std::unexpected(contextError("open " + p, GetLastError()));
        std::size_t at = 0;
        while (at < data.size()) {
            DWORD put = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - at, 1u << 30));
            if (!WriteFile(f.get(), data.data() + at, want, &put, nullptr))
                return std::unexpected(contextError("write " + p, GetLastError()));
            at += put;
        }
        return {};
    }

    Status moveFile(std::string_view from, std::string_view to) override {
        const std::string context = "move " + std::string(from) + " to " + std::string(to);
        ZJO_TRY_ASSIGN_WRAP(auto wf, toWide(from), context);
        ZJO_TRY_ASSIGN_WRAP(auto wt, toWide(to), context);
        if (!MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return std::unexpected(contextError(context, GetLastError()));
        return {};
    }

    Status deleteFile(std::string_view path) override {
        const std::string context = "delete " + std::string(path);
        ZJO_TRY_ASSIGN_WRAP(auto w, toWide(path), context);
        if (!DeleteFileW(w.c_str())) return std::unexpected(contextError(context, GetLastError()));
        return {};
    }

    Result<std::string> currentDirectory() override {
        // The first call returns the size with the terminator, the second the length without it:
        // for C:\ab n is 6 and got is 5.
        const DWORD n = GetCurrentDirectoryW(0, nullptr);
        if (n == 0) return std::unexpected(lastError());
        std::wstring buf(n, L'\0');
        const DWORD got = GetCurrentDirectoryW(n, buf.data());
        if (got == 0 || got >= n) return std::unexpected(lastError());
        return toUtf8({buf.data(), got});
    }

    Result<FileIdentity> fileIdentity(std::string_view path) override {
        ZJO_TRY_ASSIGN(auto w, toWide(path));
        File f(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!f) return std::unexpected(lastError());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(f.get(), &info)) return std::unexpected(lastError());
        return FileIdentity{info.dwVolumeSerialNumber,
                            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    }

    void sleep(std::chrono::milliseconds duration) override { Sleep(static_cast<DWORD>(duration.count())); }

    Result<ScHandle> openSCManager(std::uint32_t access) override {
        SC_HANDLE h = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access);
        if (h == nullptr) return std::unexpected(lastError());
        return ScHandle(*this, raw(h));
    }

    Result<ScHandle> createService(RawHandle manager, const ServiceConfig& c) override {
        ZJO_TRY_ASSIGN(const auto name, toWide(c.name));
        ZJO_TRY_ASSIGN(const auto display, toWide(c.displayName));
        ZJO_TRY_ASSIGN(const auto path, toWide(c.binaryPathName));
        ZJO_TRY_ASSIGN(const auto group, toWide(c.loadOrderGroup));
        ZJO_TRY_ASSIGN(const auto account, toWide(c.account));
        ZJO_TRY_ASSIGN(const auto password, toWide(c.password));
        std::wstring deps;
        for (const auto& d : c.dependencies) {
            ZJO_TRY_ASSIGN(auto wd, toWide(d));
            deps += wd;
            deps.push_back(L'\0');
        }
        if (!deps.empty()) deps.push_back(L'\0');
        SC_HANDLE h = CreateServiceW(sc(manager), name.c_str(), orNull(display), c.desiredAccess, c.serviceType,
                                     c.startType, c.errorControl, path.c_str(), orNull(group), nullptr,
                                     deps.empty() ? nullptr : deps.c_str(), orNull(account), orNull(password));
        if (h == nullptr) return std::unexpected(lastError());
        return ScHandle(*this, raw(h));
    }

    Result<ScHandle> openService(RawHandle manager, std::string_view name, std::uint32_t access) override {
        ZJO_TRY_ASSIGN(auto w, toWide(name));
        SC_HANDLE h = OpenServiceW(sc(manager), w.c_str(), access);
        if (h == nullptr) return std::unexpected(lastError());
        return ScHandle(*this, raw(h));
    }

    Status changeServiceDescription(RawHandle service, std::string_view description) override {
        ZJO_TRY_ASSIGN(auto w, toWide(description));
        SERVICE_DESCRIPTIONW d{w.data()};
        if (!ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DESCRIPTION, &d)) return std::unexpected(lastError());
        return {};
    }

    Status changeServiceFailureActions(RawHandle service, const FailureActions& a) override {
        std::wstring reboot, command;
        if (a.rebootMessage) {
            ZJO_TRY_ASSIGN(reboot, toWide(*a.rebootMessage));
        }
        if (a.command) {
            ZJO_TRY_ASSIGN(command, toWide(*a.command));
        }
        std::vector<SC_ACTION> actions;
        for (const auto& x : a.actions) actions.push_back({static_cast<SC_ACTION_TYPE>(x.type), x.delayMs});
        SERVICE_FAILURE_ACTIONSW f{};
        f.dwResetPeriod = a.resetPeriodSeconds;
        f.lpRebootMsg = a.rebootMessage ? reboot.data() : nullptr;
        f.lpCommand = a.command ? command.data() : nullptr;
        f.cActions = static_cast<DWORD>(actions.size());
        f.lpsaActions = actions.empty() ? nullptr : actions.data();
        if (!ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS, &f))
            return std::unexpected(lastError());
        return {};
    }

    Status startService(RawHandle service) override {
        // Success means the start was accepted, not that the service is running;
        // queryServiceStatus shows how far it has come.
        if (!StartServiceW(sc(service), 0, nullptr)) return std::unexpected(lastError());
        return {};
    }

    Result<ServiceStatus> queryServiceStatus(RawHandle service) override {
        SERVICE_STATUS st{};
        if (!QueryServiceStatus(sc(service), &st)) return std::unexpected(lastError());
        // Filled by position, so the fields of ServiceStatus must stay in this order;
        // setServiceStatus maps them back by name.
        return ServiceStatus{st.dwServiceType,  st.dwCurrentState,           st.dwControlsAccepted, st.dwWin32ExitCode,
                             st.dwServiceSpecificExitCode, st.dwCheckPoint, st.dwWaitHint};
    }

    Status controlService(RawHandle service, std::uint32_t control) override {
        SERVICE_STATUS status{};
        if (!ControlService(sc(service), control, &status)) return std::unexpected(lastError());
        return {};
    }

    Status deleteService(RawHandle service) override {
        if (!DeleteService(sc(service))) return std::unexpected(lastError());
        return {};
    }

    Status closeServiceHandle(RawHandle handle) override {
        if (!CloseServiceHandle(sc(handle))) return std::unexpected(lastError());
        return {};
    }

    Status startServiceCtrlDispatcher(std::string_view name, ServiceMain main) override {
        ZJO_TRY_ASSIGN(auto w, toWide(name));
        gServiceMain = std::move(main);
        SERVICE_TABLE_ENTRYW table[] = {{w.data(), serviceMainEntry}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) return std::unexpected(lastError());
        return {};
    }

    Result<RawHandle> registerServiceCtrlHandler(std::string_view name, ControlHandler handler) override {
        ZJO_TRY_ASSIGN(auto w, toWide(name));
        gControlHandler = std::move(handler);
        SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(w.c_str(), controlHandlerEntry, nullptr);
        if (h == nullptr) return std::unexpected(lastError());
        return raw(h);
    }

    Status setServiceStatus(RawHandle statusHandle, const ServiceStatus& s) override {
        SERVICE_STATUS st{s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode,
                          s.serviceSpecificExitCode, s.checkPoint, s.waitHint};
        if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(statusHandle), &st))
            return std::unexpected(lastError());
        return {};
    }

    Result<EventSource> registerEventSource(std::string_view source) override {
        ZJO_TRY_ASSIGN(auto w, toWide(source));
        HANDLE h = RegisterEventSourceW(nullptr, w.c_str());
        if (h == nullptr) return std::unexpected(lastError());
        return EventSource(*this, raw(h));
    }

    Status reportEvent(RawHandle source, const EventReport& e) override {
        ZJO_TRY_ASSIGN(auto w, toWide(e.text));
        LPCWSTR strings[] = {w.c_str()};
        if (!ReportEventW(reinterpret_cast<HANDLE>(source), e.type, e.category, e.eventId, nullptr, 1, 0, strings,
                          nullptr))
            return std::unexpected(lastError());
        return {};
    }

    Status deregisterEventSource(RawHandle source) override {
        if (!DeregisterEventSource(reinterpret_cast<HANDLE>(source))) return std::unexpected(lastError());
        return {};
    }

    Result<RegKey> regOpenKey(RawHandle parent, std::string_view subkey, std::uint32_t access) override {
        ZJO_TRY_ASSIGN(auto w, toWide(subkey));
        HKEY k = nullptr;
        ZJO_TRY(regResult(RegOpenKeyExW(hkey(parent), w.c_str(), 0, access, &k)));
        return RegKey(*this, raw(k));
    }

    Result<CreatedKey> regCreateKey(RawHandle parent, std::string_view subkey, std::uint32_t access) override {
        ZJO_TRY_ASSIGN(auto w, toWide(subkey));
        HKEY k = nullptr;
        DWORD disposition = 0;
        ZJO_TRY(regResult(RegCreateKeyExW(hkey(parent), w.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                          nullptr, &k, &disposition)));
        return CreatedKey{RegKey(*this, raw(k)), disposition == REG_OPENED_EXISTING_KEY};
    }

    Status regSetValue(RawHandle key, std::string_view name, const RegValue& v) override {
        ZJO_TRY_ASSIGN(auto wname, toWide(name));
        std::vector<BYTE> data;
        switch (v.type) {
            case RegValue::Type::dword: {
                const DWORD d = v.dword;
                data.resize(sizeof d);
                std::memcpy(data.data(), &d, sizeof d);
                break;
            }
            case RegValue::Type::sz:
            case RegValue::Type::expandSz: {
                ZJO_TRY_ASSIGN(auto w, toWide(v.text));
                data.resize((w.size() + 1) * sizeof(wchar_t));
                std::memcpy(data.data(), w.c_str(), data.size());
                break;
            }
            case RegValue::Type::multiSz: {
                std::wstring all;
                for (const auto& t : v.texts) {
                    ZJO_TRY_ASSIGN(auto w, toWide(t));
                    all.append(w).push_back(L'\0');
                }
                all.push_back(L'\0');
                data.resize(all.size() * sizeof(wchar_t));
                std::memcpy(data.data(), all.data(), data.size());
                break;
            }
            case RegValue::Type::binary:
                data.assign(v.binary.begin(), v.binary.end());
                break;
        }
        return regResult(RegSetValueExW(hkey(key), wname.c_str(), 0, static_cast<DWORD>(v.type), data.data(),
                                        static_cast<DWORD>(data.size())));
    }

    Result<RegValue> regQueryValue(RawHandle key, std::string_view name) override {
        ZJO_TRY_ASSIGN(auto wname, toWide(name));
        DWORD type = 0, size = 0;
        ZJO_TRY(regResult(RegQueryValueExW(hkey(key), wname.c_str(), nullptr, &type, nullptr, &size)));
        // A value that grows between the two calls is asked for again.
        std::vector<BYTE> data;
        for (LSTATUS rc = ERROR_MORE_DATA; rc == ERROR_MORE_DATA;) {
            data.resize(size + sizeof(wchar_t));
            size = static_cast<DWORD>(data.size());
            rc = RegQueryValueExW(hkey(key), wname.c_str(), nullptr, &type, data.data(), &size);
            if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return std::unexpected(winError(static_cast<DWORD>(rc)));
        }
        data.resize(size);
        // The texts as stored, up to their NULs; a value written without
        // its closing NUL is read whole.
        auto wideOf = [&](std::size_t from) {
            std::wstring w(data.size() / sizeof(wchar_t) - from, L'\0');
            std::memcpy(w.data(), data.data() + from * sizeof(wchar_t), w.size() * sizeof(wchar_t));
            return w;
        };
        RegValue v;
        v.type = static_cast<RegValue::Type>(type);
        switch (type) {
            case REG_DWORD:
                if (data.size() != sizeof(DWORD)) return std::unexpected(winError(ERROR_INVALID_DATA));
                std::memcpy(&v.dword, data.data(), sizeof(DWORD));
                break;
            case REG_SZ:
            case REG_EXPAND_SZ: {
                const std::wstring w = wideOf(0);
                v.text = toUtf8(std::wstring_view(w).substr(0, w.find(L'\0')));
                break;
            }
            case REG_MULTI_SZ: {
                const std::wstring w = wideOf(0);
                for (std::size_t at = 0; at < w.size();) {
                    const std::size_t end = (std::min)(w.find(L'\0', at), w.size());
                    if (end == at) break;  // the empty text that closes the list
                    v.texts.push_back(toUtf8(std::wstring_view(w).substr(at, end - at)));
                    at = end + 1;
                }
                break;
            }
            case REG_BINARY:
                v.binary.assign(data.begin(), data.end());
                break;
            default:
                return std::unexpected(winError(ERROR_INVALID_DATA));
        }
        return v;
    }

    Status regDeleteKey(RawHandle parent, std::string_view subkey) override {
        ZJO_TRY_ASSIGN(auto w, toWide(subkey));
        return regResult(RegDeleteKeyW(hkey(parent), w.c_str()));
    }

    Status regCloseKey(RawHandle key) override { return regResult(RegCloseKey(hkey(key))); }

    Status storeSecret(const SecretPlace& place, std::string_view secret) override {
        return win32::storeSecret(place, secret);
    }
    Result<std::string> readSecret(const SecretPlace& place) override { return win32::readSecret(place); }
    Status deleteSecret(const SecretPlace& place) override { return win32::deleteSecret(place); }

private:
    // Every missing parent first, then the folder itself.
    Status makeDirectories(const std::wstring& w, const std::string& path) {
        const DWORD attributes = GetFileAttributesW(w.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        // For C:\a\b the recursion goes to C:\a, whose parent C: is skipped; C:\a is made first
        // and C:\a\b after it. Each parent is shorter than its path, so the recursion ends.
        const std::size_t cut = w.find_last_of(L"\\/");
        if (cut != std::wstring::npos && cut > 0) {
            // A parent's failure is ignored because some, such as \\host\share, cannot be made; if
            // one was really needed, CreateDirectoryW below fails and reports it.
            const std::wstring parent = w.substr(0, cut);
            // "C:" and "\\host\share" need no making.
            if (!(parent.size() == 2 && parent[1] == L':')) (void)makeDirectories(parent, path);
        }
        if (!CreateDirectoryW(w.c_str(), nullptr)) {
            // The code is saved first because GetFileAttributesW may overwrite it. A folder that
            // appeared meanwhile, or a path ending in a separator whose folder the recursion just
            // made, counts as success; a file of that name does not.
            const DWORD code = GetLastError();
            const DWORD now = GetFileAttributesW(w.c_str());
            if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0)
                return {};
            return std::unexpected(contextError("mkdir " + path, code));
        }
        return {};
    }
};

}  // namespace

WindowsApi& win32Api() {
    // Built on the first call, once even if several threads make it together, and shared from then
    // on.
    static Win32Api api;
    return api;
}

}  // namespace zjo::platform
