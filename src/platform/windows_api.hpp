// The thin Windows layer: one method per Windows call the program makes, in
// UTF-8, zjo::Result and this project's own types. win32/ makes the calls,
// fake/ plays them in memory for tests; the service host's decisions and
// texts live above it, in portable code that takes a WindowsApi&.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zjo::platform {

// A Windows handle as an opaque value (SC_HANDLE, HKEY, event-source HANDLE,
// SERVICE_STATUS_HANDLE); only the layer that made it knows what it is.
using RawHandle = std::uintptr_t;

class WindowsApi;

// Move-only owners, one per kind of handle, each with its own closer.
// Declared in the order of opening in one scope, they close in reverse.
template <class Closer>
class Owner {
public:
    Owner() = default;
    Owner(WindowsApi& api, RawHandle h) : api_(&api), h_(h) {}
    Owner(Owner&& o) noexcept : api_(std::exchange(o.api_, nullptr)), h_(std::exchange(o.h_, 0)) {}
    Owner& operator=(Owner&& o) noexcept {
        if (this != &o) {
            reset();
            api_ = std::exchange(o.api_, nullptr);
            h_ = std::exchange(o.h_, 0);
        }
        return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { reset(); }

    RawHandle get() const { return h_; }
    explicit operator bool() const { return api_ != nullptr; }
    // Gives the handle up without closing it.
    RawHandle release() {
        api_ = nullptr;
        return std::exchange(h_, 0);
    }
    void reset() {
        if (api_ != nullptr) Closer::close(*std::exchange(api_, nullptr), std::exchange(h_, 0));
    }

private:
    WindowsApi* api_ = nullptr;
    RawHandle h_ = 0;
};

struct ScHandleCloser {
    static void close(WindowsApi& api, RawHandle h) noexcept;
};
struct RegKeyCloser {
    static void close(WindowsApi& api, RawHandle h) noexcept;
};
struct EventSourceCloser {
    static void close(WindowsApi& api, RawHandle h) noexcept;
};

using ScHandle = Owner<ScHandleCloser>;        // CloseServiceHandle
using RegKey = Owner<RegKeyCloser>;           // RegCloseKey
using EventSource = Owner<EventSourceCloser>;  // DeregisterEventSource

// Windows' own values, passed through unchanged; the one home of the
// constants the portable code above and the fake share.

// Access rights.
inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;  // SC_MANAGER_ALL_ACCESS
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;    // SERVICE_ALL_ACCESS
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;        // KEY_QUERY_VALUE
inline constexpr std::uint32_t kKeySetValue = 0x0002;          // KEY_SET_VALUE
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;      // KEY_CREATE_SUB_KEY
// HKEY_LOCAL_MACHINE, the one predefined key the program opens keys under.
inline constexpr RawHandle kLocalMachine = 0x80000002;

// Win32 error codes.
inline constexpr std::uint32_t kErrorFileNotFound = 2;               // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kErrorPathNotFound = 3;               // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kErrorAccessDenied = 5;               // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kErrorInvalidHandle = 6;              // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kErrorInvalidData = 13;               // ERROR_INVALID_DATA
inline constexpr std::uint32_t kErrorSharingViolation = 32;          // ERROR_SHARING_VIOLATION
inline constexpr std::uint32_t kErrorInvalidParameter = 87;          // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;     // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;        // ERROR_SERVICE_NOT_ACTIVE
inline constexpr std::uint32_t kErrorExceptionInService = 1064;      // ERROR_EXCEPTION_IN_SERVICE
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;    // ERROR_SERVICE_SPECIFIC_ERROR
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE
inline constexpr std::uint32_t kErrorServiceExists = 1073;           // ERROR_SERVICE_EXISTS

// NTSTATUS values of the process-list query.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusInfoLengthMismatch = 0xC0000004;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;

// CreateServiceW's service type, start type and error control.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t kServiceAutoStart = 2;           // SERVICE_AUTO_START
inline constexpr std::uint32_t kServiceErrorIgnore = 0;         // SERVICE_ERROR_IGNORE

// SERVICE_STATUS's dwCurrentState.
inline constexpr std::uint32_t kStopped = 1;       // SERVICE_STOPPED
inline constexpr std::uint32_t kStartPending = 2;  // SERVICE_START_PENDING
inline constexpr std::uint32_t kStopPending = 3;   // SERVICE_STOP_PENDING
inline constexpr std::uint32_t kRunning = 4;       // SERVICE_RUNNING

// Control codes (SERVICE_CONTROL_*).
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

// dwControlsAccepted bits: SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN.
inline constexpr std::uint32_t kAcceptStopShutdown = 0x1 | 0x4;

// SC_ACTION_TYPE.
inline constexpr std::uint32_t kScActionRestart = 1;  // SC_ACTION_RESTART

// ReportEventW's event types, and TypesSupported's bits for all three.
inline constexpr std::uint16_t kEventLogErrorType = 0x1;        // EVENTLOG_ERROR_TYPE
inline constexpr std::uint16_t kEventLogWarningType = 0x2;      // EVENTLOG_WARNING_TYPE
inline constexpr std::uint16_t kEventLogInformationType = 0x4;  // EVENTLOG_INFORMATION_TYPE
inline constexpr std::uint32_t kEventLogAllTypes = kEventLogErrorType | kEventLogWarningType | kEventLogInformationType;

// CreateServiceW's arguments; empty texts are passed as no value.
struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::uint32_t desiredAccess = 0;
    std::uint32_t serviceType = 0;
    std::uint32_t startType = 0;
    std::uint32_t errorControl = 0;
    std::string binaryPathName;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;
    std::string account;
    std::string password;
};

struct ScAction {
    std::uint32_t type = 0;  // SC_ACTION_TYPE, kScActionRestart
    std::uint32_t delayMs = 0;
};

// SERVICE_FAILURE_ACTIONSW.
struct FailureActions {
    std::uint32_t resetPeriodSeconds = 0;
    std::optional<std::string> rebootMessage;
    std::optional<std::string> command;
    std::vector<ScAction> actions;
};

// SERVICE_STATUS, field by field.
struct ServiceStatus {
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The service main function StartServiceCtrlDispatcherW calls, with the
// start parameters (the service name first, as Windows passes them).
using ServiceMain = std::function<void(std::vector<std::string> arguments)>;
// The HandlerEx function: control code, event type, event data; returns the
// value handed back to the service manager.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t eventType,
                                                   std::uintptr_t eventData)>;

// One ReportEventW call with one insertion string and no SID or raw data.
struct EventReport {
    std::uint16_t type = 0;
    std::uint16_t category = 0;
    std::uint32_t eventId = 0;
    std::string text;
};

// A registry value's type and data, as RegSetValueExW takes and
// RegQueryValueExW gives them; a text is written with its closing NUL, a list
// of texts (REG_MULTI_SZ) with each one's NUL and one more at the end.
struct RegValue {
    enum class Type : std::uint32_t { sz = 1, expandSz = 2, binary = 3, dword = 4, multiSz = 7 };
    Type type = Type::dword;
    std::uint32_t dword = 0;
    std::string text;
    std::vector<std::uint8_t> binary;
    std::vector<std::string> texts;

    static RegValue Dword(std::uint32_t v) { return {Type::dword, v, {}, {}, {}}; }
    static RegValue ExpandSz(std::string s) { return {Type::expandSz, 0, std::move(s), {}, {}}; }
    static RegValue MultiSz(std::vector<std::string> v) { return {Type::multiSz, 0, {}, {}, std::move(v)}; }
    friend bool operator==(const RegValue&, const RegValue&) = default;
};

// RegCreateKeyExW's key and whether the key existed (REG_OPENED_EXISTING_KEY).
struct CreatedKey {
    RegKey key;
    bool existed = false;
};

// GetFileInformationByHandle's identity of a file.
struct FileIdentity {
    std::uint32_t volumeSerial = 0;
    std::uint64_t fileIndex = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Where and how a service's secret is kept: a DPAPI blob in a REG_BINARY
// value of a key under HKEY_LOCAL_MACHINE. The key is created with the access
// list (SDDL) and a key left from before gets it too; the blob is sealed with
// the entropy and description, for the machine or for the calling user.
struct SecretPlace {
    std::string service;     // whose secret; names it in the call records
    std::string keyPath;     // under HKEY_LOCAL_MACHINE
    std::string valueName;
    std::string accessList;  // SDDL, protected from inherited entries
    std::string entropy;     // CryptProtectData's optional entropy
    std::string description;
    bool machineScope = true;  // CRYPTPROTECT_LOCAL_MACHINE
    friend bool operator==(const SecretPlace&, const SecretPlace&) = default;
};

// PROCESS_BASIC_INFORMATION's two process IDs.
struct ProcessBasicInformation {
    std::uint64_t uniqueProcessId = 0;
    std::uint64_t inheritedFromUniqueProcessId = 0;
};

// An NTSTATUS and the length the call reported.
struct NtQueryResult {
    std::uint32_t status = 0;
    std::uint32_t returnLength = 0;
};

class WindowsApi {
public:
    virtual ~WindowsApi() = default;

    // --- process and files (kernel32, ntdll)
    // NtQueryInformationProcess, ProcessBasicInformation, current process.
    virtual Result<ProcessBasicInformation> queryInformationProcess() = 0;
    // NtQuerySystemInformation, SystemProcessInformation, into buffer as
    // Windows lays it out (the image names point into the buffer).
    virtual NtQueryResult querySystemProcessInformation(std::span<std::uint8_t> buffer) = 0;
    // GetModuleFileNameW of the running program.
    virtual Result<std::string> moduleFileName() = 0;
    // The environment variable's value; empty when unset. The real layer
    // forwards to platform::environmentVariable.
    virtual std::string environmentVariable(std::string_view name) = 0;
    // CreateDirectoryW for the folder and every missing parent, without a
    // security descriptor.
    virtual Status createDirectories(std::string_view path) = 0;
    // The whole file; the error names the operation and the path.
    virtual Result<std::vector<std::uint8_t>> readFile(std::string_view path) = 0;
    // Creates the file or replaces its contents, normal attributes.
    virtual Status writeFile(std::string_view path, std::span<const std::uint8_t> data) = 0;
    // MoveFileExW, replacing an existing file at the new path; a running
    // program's file can be moved, though not overwritten.
    virtual Status moveFile(std::string_view from, std::string_view to) = 0;
    virtual Status deleteFile(std::string_view path) = 0;
    // GetCurrentDirectoryW.
    virtual Result<std::string> currentDirectory() = 0;
    // GetFileInformationByHandle's volume serial number and file index.
    virtual Result<FileIdentity> fileIdentity(std::string_view path) = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;

    // --- service manager (advapi32)
    virtual Result<ScHandle> openSCManager(std::uint32_t access) = 0;
    virtual Result<ScHandle> createService(RawHandle manager, const ServiceConfig& config) = 0;
    virtual Result<ScHandle> openService(RawHandle manager, std::string_view name, std::uint32_t access) = 0;
    // ChangeServiceConfig2W, SERVICE_CONFIG_DESCRIPTION.
    virtual Status changeServiceDescription(RawHandle service, std::string_view description) = 0;
    // ChangeServiceConfig2W, SERVICE_CONFIG_FAILURE_ACTIONS.
    virtual Status changeServiceFailureActions(RawHandle service, const FailureActions& actions) = 0;
    // StartServiceW with no start parameters.
    virtual Status startService(RawHandle service) = 0;
    // QueryServiceStatus.
    virtual Result<ServiceStatus> queryServiceStatus(RawHandle service) = 0;
    virtual Status controlService(RawHandle service, std::uint32_t control) = 0;
    virtual Status deleteService(RawHandle service) = 0;
    virtual Status closeServiceHandle(RawHandle handle) = 0;

    // --- service dispatcher (advapi32)
    // StartServiceCtrlDispatcherW with a table of one service; returns when
    // the service has stopped.
    virtual Status startServiceCtrlDispatcher(std::string_view name, ServiceMain main) = 0;
    // RegisterServiceCtrlHandlerExW, context 0; gives the status handle.
    virtual Result<RawHandle> registerServiceCtrlHandler(std::string_view name, ControlHandler handler) = 0;
    virtual Status setServiceStatus(RawHandle statusHandle, const ServiceStatus& status) = 0;

    // --- event log (advapi32)
    // RegisterEventSourceW on the local machine.
    virtual Result<EventSource> registerEventSource(std::string_view source) = 0;
    virtual Status reportEvent(RawHandle source, const EventReport& event) = 0;
    virtual Status deregisterEventSource(RawHandle source) = 0;

    // --- registry (advapi32)
    virtual Result<RegKey> regOpenKey(RawHandle parent, std::string_view subkey, std::uint32_t access) = 0;
    // RegCreateKeyExW: no class, REG_OPTION_NON_VOLATILE, no security attributes.
    virtual Result<CreatedKey> regCreateKey(RawHandle parent, std::string_view subkey, std::uint32_t access) = 0;
    virtual Status regSetValue(RawHandle key, std::string_view name, const RegValue& value) = 0;
    // RegQueryValueExW of a string, list, binary or DWORD value; a value
    // that does not exist fails with ERROR_FILE_NOT_FOUND.
    virtual Result<RegValue> regQueryValue(RawHandle key, std::string_view name) = 0;
    virtual Status regDeleteKey(RawHandle parent, std::string_view subkey) = 0;
    virtual Status regCloseKey(RawHandle key) = 0;

    // --- the stored secret, kept as the place says (service/secret.hpp has
    // the program's place); stored replaces any stored before.
    virtual Status storeSecret(const SecretPlace& place, std::string_view secret) = 0;
    // The secret, or an error when there is none or it cannot be read.
    virtual Result<std::string> readSecret(const SecretPlace& place) = 0;
    virtual Status deleteSecret(const SecretPlace& place) = 0;
};

inline void ScHandleCloser::close(WindowsApi& api, RawHandle h) noexcept { (void)api.closeServiceHandle(h); }
inline void RegKeyCloser::close(WindowsApi& api, RawHandle h) noexcept { (void)api.regCloseKey(h); }
inline void EventSourceCloser::close(WindowsApi& api, RawHandle h) noexcept { (void)api.deregisterEventSource(h); }

// The process's real layer (win32/); exists only in the Windows build.
WindowsApi& win32Api();

}  // namespace zjo::platform
