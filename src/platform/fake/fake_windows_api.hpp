// The Windows layer in memory, for tests: a service manager, a registry, an
// event log, files and a process list, simulated over the call record
// (call_record.hpp: every call in order, every handle's opening and closing,
// failures on request) and the process-list writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/call_record.hpp"
#include "platform/fake/process_list_writer.hpp"
#include "platform/windows_api.hpp"

namespace zjo::platform {

// An error as the fake answers it: the text and the Win32 code.
Error winError(std::uint32_t code, std::string text);

struct FakeService {
    ServiceConfig config;
    std::string description;
    std::optional<FailureActions> failureActions;
    bool running = false;
    bool markedForDeletion = false;
    int handles = 0;
};

class FakeWindowsApi : public WindowsApi {
public:
    FakeWindowsApi();

    // --- scripting (set before the code under test runs)
    // Every call of this method fails with the error (or "<method> failed",
    // access denied).
    void failCall(const std::string& method, std::optional<Error> error = std::nullopt);
    // The n-th call (1-based, closes not counted) fails, whatever it is.
    void failNthCall(int n);

    // The service manager side of the dispatcher: runs on the thread that
    // called StartServiceCtrlDispatcherW while the service main function runs
    // on a thread of its own; may call sendControl and waitForStatus.
    std::function<void(FakeWindowsApi&)> serviceManagerScript;
    std::vector<std::string> startParameters{"ZJOrvaneRelay"};
    // Calls the registered control handler as the service manager would.
    std::uint32_t sendControl(std::uint32_t control);
    // Waits until the status with this state has been set (n-th occurrence);
    // false after the timeout.
    bool waitForState(std::uint32_t state, int occurrence = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // --- what the calls left behind, for the test to read
    std::vector<std::string> calls() const;
    std::vector<std::string> callsSince(std::size_t from) const;
    std::size_t callCount() const;
    std::set<std::string> openHandles() const;
    std::vector<ServiceStatus> statuses() const;
    std::vector<std::string> eventTexts() const;

    // The state of the fake system, open for the test to set and read.
    mutable std::mutex mutex;
    ProcessBasicInformation self{1000, 700};
    std::vector<FakeProcess> processes;
    // Processes added to the list after the first query that did not fit, so
    // that the size it reported is too small once more.
    std::size_t growAfterMismatch = 0;
    std::vector<std::size_t> queriedBufferSizes;
    std::string modulePath = "C:\\Users\\admin\\Downloads\\zjorvane-relay.exe";
    std::map<std::string, std::string> environment{{"ProgramFiles", "C:\\Program Files"}};
    std::set<std::string> directories;
    std::map<std::string, std::vector<std::uint8_t>> files;
    // Another spelling of a path, leading to the same file.
    std::map<std::string, std::string> aliases;
    // Files of running programs: they can be moved, not written or deleted.
    std::set<std::string> busyFiles;
    std::string currentDir = "C:\\Users\\admin";
    // What QueryServiceStatus answers, one entry per call, the last one
    // kept; when empty, running or stopped as the service is.
    std::vector<ServiceStatus> statusAnswers;
    std::map<std::string, FakeService> services;
    // Registry keys by full path ("HKLM\\SYSTEM\\..."), with their values. A
    // service's key (HKLM\\SYSTEM\\CurrentControlSet\\Services\\<name>) comes
    // with CreateServiceW and goes, with its subkeys, when the service is
    // finally gone, as the service manager does it.
    std::map<std::string, std::map<std::string, RegValue>> registry;
    // Stored secrets by the place's service name, and the place each was
    // stored as; a read from another place fails. Deleting one deletes its
    // key, and so every secret stored under the same key path.
    std::map<std::string, std::string> secrets;
    std::map<std::string, SecretPlace> secretPlaces;
    std::vector<std::pair<std::string, EventReport>> events;
    std::vector<std::chrono::milliseconds> sleeps;

    // WindowsApi
    Result<ProcessBasicInformation> queryInformationProcess() override;
    NtQueryResult querySystemProcessInformation(std::span<std::uint8_t> buffer) override;
    Result<std::string> moduleFileName() override;
    std::string environmentVariable(std::string_view name) override;
    Status createDirectories(std::string_view path) override;
    Result<std::vector<std::uint8_t>> readFile(std::string_view path) override;
    Status writeFile(std::string_view path, std::span<const std::uint8_t> data) override;
    Status moveFile(std::string_view from, std::string_view to) override;
    Status deleteFile(std::string_view path) override;
    Result<std::string> currentDirectory() override;
    Result<FileIdentity> fileIdentity(std::string_view path) override;
    void sleep(std::chrono::milliseconds duration) override;
    Result<ScHandle> openSCManager(std::uint32_t access) override;
    Result<ScHandle> createService(RawHandle manager, const ServiceConfig& config) override;
    Result<ScHandle> openService(RawHandle manager, std::string_view name, std::uint32_t access) override;
    Status changeServiceDescription(RawHandle service, std::string_view description) override;
    Status changeServiceFailureActions(RawHandle service, const FailureActions& actions) override;
    Status startService(RawHandle service) override;
    Result<ServiceStatus> queryServiceStatus(RawHandle service) override;
    Status controlService(RawHandle service, std::uint32_t control) override;
    Status deleteService(RawHandle service) override;
    Status closeServiceHandle(RawHandle handle) override;
    Status startServiceCtrlDispatcher(std::string_view name, ServiceMain main) override;
    Result<RawHandle> registerServiceCtrlHandler(std::string_view name, ControlHandler handler) override;
    Status setServiceStatus(RawHandle statusHandle, const ServiceStatus& status) override;
    Result<EventSource> registerEventSource(std::string_view source) override;
    Status reportEvent(RawHandle source, const EventReport& event) override;
    Status deregisterEventSource(RawHandle source) override;
    Result<RegKey> regOpenKey(RawHandle parent, std::string_view subkey, std::uint32_t access) override;
    Result<CreatedKey> regCreateKey(RawHandle parent, std::string_view subkey, std::uint32_t access) override;
    Status regSetValue(RawHandle key, std::string_view name, const RegValue& value) override;
    Result<RegValue> regQueryValue(RawHandle key, std::string_view name) override;
    Status regDeleteKey(RawHandle parent, std::string_view subkey) override;
    Status regCloseKey(RawHandle key) override;
    Status storeSecret(const SecretPlace& place, std::string_view secret) override;
    Result<std::string> readSecret(const SecretPlace& place) override;
    Status deleteSecret(const SecretPlace& place) override;

private:
    // Records the call and tells whether it is to fail; under the lock.
    std::optional<Error> enter(const std::string& method, const std::string& detail) {
        return record_.enter(method, detail);
    }
    Status close(const std::string& method, RawHandle h);
    std::string label(RawHandle h) const { return record_.label(h); }
    std::string keyPath(RawHandle parent, std::string_view subkey) const;
    void forgetServiceIfDone(const std::string& name);

    CallRecord record_;
    ControlHandler control_;
    std::vector<ServiceStatus> statuses_;
    std::condition_variable statusChanged_;
};

}  // namespace zjo::platform
