#include "platform/fake/fake_windows_api.hpp"

#include <system_error>
#include <thread>

namespace zjo::platform {
namespace {

constexpr std::string_view kRoot = "HKLM";
constexpr std::string_view kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";

// The fake system's own values, where Windows would give some of its own.
constexpr RawHandle kStatusHandle = 0x5747;      // RegisterServiceCtrlHandlerExW's; never closed
constexpr std::uint32_t kVolumeSerial = 0x1234;  // of the one volume every file is on
constexpr std::uint64_t kGrownPids = 90000;      // the first ID of the processes that join the list
// What sendControl answers when no handler ever registered.
constexpr std::uint32_t kNoHandler = 0xFFFFFFFF;

}  // namespace

Error winError(std::uint32_t code, std::string text) {
    // The code goes into system_category so that it can be compared as a number. Outside Windows
    // that category words numbers as errno values, so the Windows wording has to come from the
    // text.
    return Error(std::move(text), std::error_code(static_cast<int>(code), std::system_category()));
}

namespace {

// ERROR_FILE_NOT_FOUND, as files, keys, values and secrets that are not there fail.
Error fileNotFound() { return winError(kErrorFileNotFound, "the system cannot find the file specified"); }

Error markedForDeletion() {
    return winError(kErrorServiceMarkedForDelete, "the specified service has been marked for deletion");
}

}  // namespace

FakeWindowsApi::FakeWindowsApi()
    : record_(std::error_code(static_cast<int>(kErrorAccessDenied), std::system_category())) {
    record_.fixed(kLocalMachine, std::string(kRoot));
    registry["HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"];
}

void FakeWindowsApi::failCall(const std::string& method, std::optional<Error> error) {
    std::lock_guard lock(mutex);
    record_.failCall(method, std::move(error));
}

void FakeWindowsApi::failNthCall(int n) {
    std::lock_guard lock(mutex);
    record_.failNthCall(n);
}

Status FakeWindowsApi::close(const std::string& method, RawHandle h) {
    // Closes are recorded but not counted: failing one changes nothing above.
    const auto closed = record_.close(method, h);
    if (!closed) return std::unexpected(winError(kErrorInvalidHandle, "the handle is invalid"));
    if (closed->label.starts_with("sc") && services.count(closed->target) != 0) {
        --services[closed->target].handles;
        forgetServiceIfDone(closed->target);
    }
    return {};
}

void FakeWindowsApi::forgetServiceIfDone(const std::string& name) {
    auto it = services.find(name);
    if (it != services.end() && it->second.markedForDeletion && it->second.handles == 0 && !it->second.running) {
        services.erase(it);
        const std::string key = std::string(kServicesKey) + name;
        std::erase_if(registry, [&](const auto& entry) {
            return entry.first == key || entry.first.starts_with(key + "\\");
        });
    }
}

std::string FakeWindowsApi::keyPath(RawHandle parent, std::string_view subkey) const {
    const std::string base = parent == kLocalMachine ? std::string(kRoot) : record_.target(parent);
    return subkey.empty() ? base : base + "\\" + std::string(subkey);
}

std::vector<std::string> FakeWindowsApi::calls() const {
    std::lock_guard lock(mutex);
    return record_.calls();
}

std::vector<std::string> FakeWindowsApi::callsSince(std::size_t from) const {
    std::lock_guard lock(mutex);
    const auto& calls = record_.calls();
    return {calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end()};
}

std::size_t FakeWindowsApi::callCount() const {
    std::lock_guard lock(mutex);
    return record_.calls().size();
}

std::set<std::string> FakeWindowsApi::openHandles() const {
    std::lock_guard lock(mutex);
    return record_.openLabels();
}

std::vector<ServiceStatus> FakeWindowsApi::statuses() const {
    std::lock_guard lock(mutex);
    return statuses_;
}

std::vector<std::string> FakeWindowsApi::eventTexts() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.second.text);
    return out;
}

// --- process and files

Result<ProcessBasicInformation> FakeWindowsApi::queryInformationProcess() {
    std::lock_guard lock(mutex);
    if (auto e = enter("NtQueryInformationProcess", "")) return std::unexpected(*e);
    return self;
}

NtQueryResult FakeWindowsApi::querySystemProcessInformation(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex);
    if (enter("NtQuerySystemInformation", std::to_string(buffer.size()))) return {kStatusAccessDenied, 0};
    queriedBufferSizes.push_back(buffer.size());
    const std::size_t need = processListSize(processes);
    if (need > buffer.size()) {
        const auto reported = static_cast<std::uint32_t>(need);
        for (std::size_t i = 0; i < growAfterMismatch; ++i)
            processes.push_back({kGrownPids + processes.size(), 1, u"grown.exe"});
        growAfterMismatch = 0;
        return {kStatusInfoLengthMismatch, reported};
    }
    writeProcessList(buffer, processes);
    return {kStatusSuccess, static_cast<std::uint32_t>(need)};
}

Result<std::string> FakeWindowsApi::moduleFileName() {
    std::lock_guard lock(mutex);
    if (auto e = enter("GetModuleFileNameW", "")) return std::unexpected(*e);
    return modulePath;
}

std::string FakeWindowsApi::environmentVariable(std::string_view name) {
    std::lock_guard lock(mutex);
    // An unset variable and an empty one give the same answer.
    auto it = environment.find(std::string(name));
    return it == environment.end() ? "" : it->second;
}

Status FakeWindowsApi::createDirectories(std::string_view path) {
    std::lock_guard lock(mutex);
    if (auto e = enter("CreateDirectoryW", std::string(path))) return std::unexpected(*e);
    directories.insert(std::string(path));
    return {};
}

Result<std::vector<std::uint8_t>> FakeWindowsApi::readFile(std::string_view path) {
    std::lock_guard lock(mutex);
    const std::string p(path);
    if (auto e = enter("ReadFile", p)) return std::unexpected(wrap("open " + p, *e));
    auto it = files.find(aliases.count(p) ? aliases[p] : p);
    if (it == files.end())
        return std::unexpected(wrap("open " + p, fileNotFound()));
    return it->second;
}

Status FakeWindowsApi::writeFile(std::string_view path, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex);
    const std::string p(path);
    if (auto e = enter("WriteFile", p)) return std::unexpected(wrap("open " + p, *e));
    const std::string canonical = aliases.count(p) ? aliases[p] : p;
    // Checked under the canonical path, so a running program's file cannot be overwritten through
    // another spelling either.
    if (busyFiles.count(canonical))
        return std::unexpected(wrap("open " + p, winError(kErrorSharingViolation,
                                                          "the process cannot access the file because it is being "
                                                          "used by another process")));
    // Replaces the whole content, or creates the file; its directory need not have been created.
    files[canonical].assign(data.begin(), data.end());
    return {};
}

Status FakeWindowsApi::moveFile(std::string_view from, std::string_view to) {
    std::lock_guard lock(mutex);
    const std::string f(from), t(to);
    const std::string context = "move " + f + " to " + t;
    if (auto e = enter("MoveFileExW", f + " " + t)) return std::unexpected(wrap(context, *e));
    auto it = files.find(f);
    if (it == files.end())
        return std::unexpected(wrap(context, fileNotFound()));
    if (busyFiles.count(t)) return std::unexpected(wrap(context, winError(kErrorAccessDenied, "access is denied")));
    files[t] = std::move(it->second);
    files.erase(f);
    if (busyFiles.erase(f) != 0) busyFiles.insert(t);
    return {};
}

Status FakeWindowsApi::deleteFile(std::string_view path) {
    std::lock_guard lock(mutex);
    const std::string p(path);
    if (auto e = enter("DeleteFileW", p)) return std::unexpected(wrap("delete " + p, *e));
    if (busyFiles.count(p))
        return std::unexpected(wrap("delete " + p, winError(kErrorAccessDenied, "access is denied")));
    if (files.erase(p) == 0)
        return std::unexpected(wrap("delete " + p, fileNotFound()));
    return {};
}

Result<std::string> FakeWindowsApi::currentDirectory() {
    std::lock_guard lock(mutex);
    if (auto e = enter("GetCurrentDirectoryW", "")) return std::unexpected(*e);
    return currentDir;
}

Result<FileIdentity> FakeWindowsApi::fileIdentity(std::string_view path) {
    std::lock_guard lock(mutex);
    const std::string p(path);
    if (auto e = enter("GetFileInformationByHandle", p)) return std::unexpected(*e);
    const std::string canonical = aliases.count(p) ? aliases[p] : p;
    auto it = files.find(canonical);
    if (it == files.end()) return std::unexpected(fileNotFound());
    return FileIdentity{kVolumeSerial, static_cast<std::uint64_t>(std::distance(files.begin(), it)) + 1};
}

void FakeWindowsApi::sleep(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex);
    record_.note("Sleep " + std::to_string(duration.count()));
    sleeps.push_back(duration);
}

// --- service manager

Result<ScHandle> FakeWindowsApi::openSCManager(std::uint32_t access) {
    std::lock_guard lock(mutex);
    if (auto e = enter("OpenSCManagerW", std::to_string(access))) return std::unexpected(*e);
    return ScHandle(*this, record_.open("sc", "manager"));
}

Result<ScHandle> FakeWindowsApi::createService(RawHandle manager, const ServiceConfig& config) {
    std::lock_guard lock(mutex);
    if (auto e = enter("CreateServiceW", label(manager) + " " + config.name)) return std::unexpected(*e);
    if (auto it = services.find(config.name); it != services.end()) {
        if (it->second.markedForDeletion)
            return std::unexpected(markedForDeletion());
        return std::unexpected(winError(kErrorServiceExists, "the specified service already exists"));
    }
    auto& s = services[config.name];
    s.config = config;
    s.handles = 1;
    registry[std::string(kServicesKey) + config.name];
    return ScHandle(*this, record_.open("sc", config.name));
}

Result<ScHandle> FakeWindowsApi::openService(RawHandle manager, std::string_view name, std::uint32_t access) {
    std::lock_guard lock(mutex);
    const std::string n(name);
    if (auto e = enter("OpenServiceW", label(manager) + " " + n + " " + std::to_string(access)))
        return std::unexpected(*e);
    auto it = services.find(n);
    if (it == services.end())
        return std::unexpected(winError(kErrorServiceDoesNotExist, "the specified service does not exist as an installed service"));
    ++it->second.handles;
    return ScHandle(*this, record_.open("sc", n));
}

Status FakeWindowsApi::changeServiceDescription(RawHandle service, std::string_view description) {
    std::lock_guard lock(mutex);
    if (auto e = enter("ChangeServiceConfig2W", label(service) + " description")) return std::unexpected(*e);
    services[record_.target(service)].description = description;
    return {};
}

Status FakeWindowsApi::changeServiceFailureActions(RawHandle service, const FailureActions& actions) {
    std::lock_guard lock(mutex);
    if (auto e = enter("ChangeServiceConfig2W", label(service) + " failure-actions")) return std::unexpected(*e);
    services[record_.target(service)].failureActions = actions;
    return {};
}

Status FakeWindowsApi::startService(RawHandle service) {
    std::lock_guard lock(mutex);
    if (auto e = enter("StartServiceW", label(service))) return std::unexpected(*e);
    services[record_.target(service)].running = true;
    return {};
}

Result<ServiceStatus> FakeWindowsApi::queryServiceStatus(RawHandle service) {
    std::lock_guard lock(mutex);
    if (auto e = enter("QueryServiceStatus", label(service))) return std::unexpected(*e);
    if (!statusAnswers.empty()) {
        const ServiceStatus answer = statusAnswers.front();
        if (statusAnswers.size() > 1) statusAnswers.erase(statusAnswers.begin());
        return answer;
    }
    ServiceStatus st;
    st.serviceType = kServiceWin32OwnProcess;
    st.currentState = services[record_.target(service)].running ? kRunning : kStopped;
    return st;
}

Status FakeWindowsApi::controlService(RawHandle service, std::uint32_t control) {
    std::lock_guard lock(mutex);
    if (auto e = enter("ControlService", label(service) + " " + std::to_string(control))) return std::unexpected(*e);
    auto& s = services[record_.target(service)];
    if (!s.running) return std::unexpected(winError(kErrorServiceNotActive, "the service has not been started"));
    if (control == kControlStop) s.running = false;
    return {};
}

Status FakeWindowsApi::deleteService(RawHandle service) {
    std::lock_guard lock(mutex);
    if (auto e = enter("DeleteService", label(service))) return std::unexpected(*e);
    auto& s = services[record_.target(service)];
    if (s.markedForDeletion)
        return std::unexpected(markedForDeletion());
    s.markedForDeletion = true;
    return {};
}

Status FakeWindowsApi::closeServiceHandle(RawHandle handle) {
    std::lock_guard lock(mutex);
    return close("CloseServiceHandle", handle);
}

// --- service dispatcher

Status FakeWindowsApi::startServiceCtrlDispatcher(std::string_view name, ServiceMain main) {
    std::vector<std::string> parameters;
    std::function<void(FakeWindowsApi&)> script;
    {
        std::lock_guard lock(mutex);
        if (auto e = enter("StartServiceCtrlDispatcherW", std::string(name))) return std::unexpected(*e);
        parameters = startParameters;
        script = serviceManagerScript;
    }
    // The thread refers to this function's locals, which stay valid because of the join below. The
    // call therefore returns only when both the script and the service main function have ended,
    // as the real dispatcher blocks until the service has stopped.
    std::thread serviceMain([&] { main(parameters); });
    if (script) script(*this);
    serviceMain.join();
    return {};
}

Result<RawHandle> FakeWindowsApi::registerServiceCtrlHandler(std::string_view name, ControlHandler handler) {
    std::lock_guard lock(mutex);
    if (auto e = enter("RegisterServiceCtrlHandlerExW", std::string(name))) return std::unexpected(*e);
    control_ = std::move(handler);
    statusChanged_.notify_all();
    return kStatusHandle;
}

Status FakeWindowsApi::setServiceStatus(RawHandle, const ServiceStatus& status) {
    std::lock_guard lock(mutex);
    if (auto e = enter("SetServiceStatus", std::to_string(status.currentState))) return std::unexpected(*e);
    // The whole history is kept, not just the latest status; a call forced to fail adds nothing to
    // it.
    statuses_.push_back(status);
    statusChanged_.notify_all();
    return {};
}

std::uint32_t FakeWindowsApi::sendControl(std::uint32_t control) {
    ControlHandler handler;
    {
        std::unique_lock lock(mutex);
        statusChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return static_cast<bool>(control_); });
        handler = control_;
    }
    return handler ? handler(control, 0, 0) : kNoHandler;
}

bool FakeWindowsApi::waitForState(std::uint32_t state, int occurrence, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // Counts over the whole history, so a state that has since been left still matches: after 2,
    // 4, 1 a wait for 4 succeeds at once, while a second occurrence of 4 has to be reported anew.
    return statusChanged_.wait_for(lock, timeout, [&] {
        int seen = 0;
        for (const auto& s : statuses_) seen += s.currentState == state ? 1 : 0;
        return seen >= occurrence;
    });
}

// --- event log

Result<EventSource> FakeWindowsApi::registerEventSource(std::string_view source) {
    std::lock_guard lock(mutex);
    if (auto e = enter("RegisterEventSourceW", std::string(source))) return std::unexpected(*e);
    return EventSource(*this, record_.open("ev", std::string(source)));
}

Status FakeWindowsApi::reportEvent(RawHandle source, const EventReport& event) {
    std::lock_guard lock(mutex);
    if (auto e = enter("ReportEventW", label(source))) return std::unexpected(*e);
    if (event.text.find('\0') != std::string::npos)
        return std::unexpected(winError(kErrorInvalidParameter, "the parameter is incorrect"));
    events.emplace_back(label(source), event);
    return {};
}

Status FakeWindowsApi::deregisterEventSource(RawHandle source) {
    std::lock_guard lock(mutex);
    return close("DeregisterEventSource", source);
}

// --- registry

Result<RegKey> FakeWindowsApi::regOpenKey(RawHandle parent, std::string_view subkey, std::uint32_t access) {
    std::lock_guard lock(mutex);
    if (auto e = enter("RegOpenKeyExW", label(parent) + "\\" + std::string(subkey) + " " + std::to_string(access)))
        return std::unexpected(*e);
    const std::string path = keyPath(parent, subkey);
    if (registry.count(path) == 0)
        return std::unexpected(fileNotFound());
    return RegKey(*this, record_.open("key", path));
}

Result<CreatedKey> FakeWindowsApi::regCreateKey(RawHandle parent, std::string_view subkey, std::uint32_t access) {
    std::lock_guard lock(mutex);
    if (auto e = enter("RegCreateKeyExW", label(parent) + "\\" + std::string(subkey) + " " + std::to_string(access)))
        return std::unexpected(*e);
    const std::string path = keyPath(parent, subkey);
    const bool existed = registry.count(path) != 0;
    registry[path];
    return CreatedKey{RegKey(*this, record_.open("key", path)), existed};
}

Status FakeWindowsApi::regSetValue(RawHandle key, std::string_view name, const RegValue& value) {
    std::lock_guard lock(mutex);
    if (auto e = enter("RegSetValueExW", label(key) + " " + std::string(name))) return std::unexpected(*e);
    registry[record_.target(key)][std::string(name)] = value;
    return {};
}

Result<RegValue> FakeWindowsApi::regQueryValue(RawHandle key, std::string_view name) {
    std::lock_guard lock(mutex);
    if (auto e = enter("RegQueryValueExW", label(key) + " " + std::string(name))) return std::unexpected(*e);
    const auto& values = registry[record_.target(key)];
    auto it = values.find(std::string(name));
    if (it == values.end())
        return std::unexpected(fileNotFound());
    return it->second;
}

Status FakeWindowsApi::regDeleteKey(RawHandle parent, std::string_view subkey) {
    std::lock_guard lock(mutex);
    if (auto e = enter("RegDeleteKeyW", label(parent) + " " + std::string(subkey))) return std::unexpected(*e);
    const std::string path = keyPath(parent, subkey);
    if (registry.erase(path) == 0)
        return std::unexpected(fileNotFound());
    return {};
}

Status FakeWindowsApi::regCloseKey(RawHandle key) {
    std::lock_guard lock(mutex);
    return close("RegCloseKey", key);
}

// --- stored secret

Status FakeWindowsApi::storeSecret(const SecretPlace& place, std::string_view secret) {
    std::lock_guard lock(mutex);
    if (auto e = enter("StoreSecret", place.service)) return std::unexpected(*e);
    // Secrets are kept by service name alone, so storing again for the same service replaces both
    // the secret and its place.
    secrets[place.service] = secret;
    secretPlaces[place.service] = place;
    return {};
}

Result<std::string> FakeWindowsApi::readSecret(const SecretPlace& place) {
    std::lock_guard lock(mutex);
    if (auto e = enter("ReadSecret", place.service)) return std::unexpected(*e);
    auto it = secrets.find(place.service);
    if (it == secrets.end()) return std::unexpected(fileNotFound());
    // Sealed or kept elsewhere, as the real store would refuse it.
    auto stored = secretPlaces.find(place.service);
    if (stored != secretPlaces.end() && !(stored->second == place))
        return std::unexpected(winError(kErrorInvalidData, "the data is invalid"));
    return it->second;
}

Status FakeWindowsApi::deleteSecret(const SecretPlace& place) {
    std::lock_guard lock(mutex);
    if (auto e = enter("DeleteSecret", place.service)) return std::unexpected(*e);
    // The key goes, and with it every secret kept in it.
    bool found = secrets.erase(place.service) != 0;
    secretPlaces.erase(place.service);
    for (auto it = secretPlaces.begin(); it != secretPlaces.end();) {
        if (it->second.keyPath != place.keyPath) {
            ++it;
            continue;
        }
        found = secrets.erase(it->first) != 0 || found;
        it = secretPlaces.erase(it);
    }
    if (!found) return std::unexpected(fileNotFound());
    return {};
}

}  // namespace zjo::platform
