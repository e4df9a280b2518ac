#include "service/install.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "relay/relay.hpp"
#include "service/secret.hpp"
#include "service/service_host.hpp"

namespace zjo::service {
namespace {

void registerEventSource(platform::WindowsApi& api) {
    auto application = api.regOpenKey(platform::kLocalMachine, kEventLogApplication, platform::kKeyCreateSubKey);
    if (!application) return;
    auto source = api.regCreateKey(application->get(), kServiceName, platform::kKeySetValue);
    if (!source) return;
    // A source registered before stays as it was.
    if (source->existed) return;
    using platform::RegValue;
    const std::pair<std::string_view, RegValue> values[] = {
        {"CustomSource", RegValue::Dword(1)},
        {"EventMessageFile", RegValue::ExpandSz("%SystemRoot%\\System32\\EventCreate.exe")},
        {"TypesSupported", RegValue::Dword(platform::kEventLogAllTypes)},
    };
    for (const auto& [name, value] : values)
        if (!api.regSetValue(source->key.get(), name, value)) break;
}

}  // namespace

std::string quoteArg(std::string_view s) {
    if (s.empty()) return "\"\"";
    bool needsBackslash = false, hasSpace = false;
    for (const char c : s) {
        if (c == '"' || c == '\\') needsBackslash = true;
        if (c == ' ' || c == '\t') hasSpace = true;
    }
    if (!needsBackslash && !hasSpace) return std::string(s);
    std::string out;
    if (!needsBackslash) {
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return out;
    }
    if (hasSpace) out.push_back('"');
    std::size_t slashes = 0;
    for (const char c : s) {
        if (c == '\\') {
            ++slashes;
        } else {
            // The run of backslashes before a quote is doubled, then the quote escaped.
            if (c == '"') out.append(slashes + 1, '\\');
            slashes = 0;
        }
        out.push_back(c);
    }
    if (hasSpace) {
        out.append(slashes, '\\');
        out.push_back('"');
    }
    return out;
}

std::string serviceCommandLine(std::string_view target, std::span<const std::string> args) {
    std::string line = quoteArg(target);
    for (const auto& a : args) line.append(" ").append(quoteArg(a));
    return line;
}

std::string installFolder(std::string_view programFiles) { return joinPath(programFiles, "ZJ Orvane Relay"); }

platform::ServiceConfig serviceConfig(std::string commandLine) {
    platform::ServiceConfig c;
    c.name = kServiceName;
    c.displayName = kDisplayName;
    c.desiredAccess = platform::kServiceAllAccess;
    c.serviceType = platform::kServiceWin32OwnProcess;
    c.startType = platform::kServiceAutoStart;
    c.errorControl = platform::kServiceErrorIgnore;
    c.binaryPathName = std::move(commandLine);
    return c;
}

platform::FailureActions recoveryActions() {
    platform::FailureActions a;
    a.resetPeriodSeconds = 86400;
    a.actions = {{platform::kScActionRestart, 5000}};
    return a;
}

bool sameFile(platform::WindowsApi& api, std::string_view a, std::string_view b) {
    const auto first = api.fileIdentity(a);
    const auto second = api.fileIdentity(b);
    return first && second && *first == *second;
}

namespace {

constexpr std::string_view kProgramName = "zjorvane-relay.exe";
// How long install waits for the started service to report running.
constexpr std::chrono::milliseconds kStartWait = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kStartPoll = std::chrono::milliseconds(250);
constexpr std::string_view kEventLogHint = "; see the Application event log, source ZJOrvaneRelay";

bool hasCode(const Error& e, std::uint32_t code) { return e.code.value() == static_cast<int>(code); }

Error copyError(std::string_view folder, const Error& cause) {
    return Error("copy to " + std::string(folder) + ": " + cause.text + std::string(kAdminHint), cause.code);
}

// The new program goes beside the old one under a temporary name; only when
// it is written whole does it take the old one's place. The old file is moved
// aside rather than overwritten, since a running service keeps it busy. Any
// failure puts back what was there.
Result<std::string> replaceProgram(platform::WindowsApi& api, std::string_view self, std::string_view folder,
                                   const std::string& target) {
    ZJO_TRY_ASSIGN(const auto program, api.readFile(self));
    const std::string staged = target + ".new", aside = target + ".old";
    if (auto written = api.writeFile(staged, program); !written) {
        (void)api.deleteFile(staged);
        return std::unexpected(copyError(folder, written.error()));
    }
    bool setAside = true;
    if (auto moved = api.moveFile(target, aside); !moved) {
        setAside = false;
        if (!hasCode(moved.error(), platform::kErrorFileNotFound) &&
            !hasCode(moved.error(), platform::kErrorPathNotFound)) {
            (void)api.deleteFile(staged);
            return std::unexpected(copyError(folder, moved.error()));
        }
    }
    if (auto placed = api.moveFile(staged, target); !placed) {
        if (setAside) (void)api.moveFile(aside, target);
        (void)api.deleteFile(staged);
        return std::unexpected(copyError(folder, placed.error()));
    }
    return setAside ? aside : std::string();
}

// Waits, bounded, until the service reports running; a service that stops
// instead fails with its exit code.
Status awaitRunning(platform::WindowsApi& api, platform::RawHandle service) {
    for (std::chrono::milliseconds waited{0};; waited += kStartPoll) {
        ZJO_TRY_ASSIGN_WRAP(const auto status, api.queryServiceStatus(service), "query the service");
        if (status.currentState == platform::kRunning) return {};
        if (status.currentState == platform::kStopped) {
            std::string code = std::to_string(status.win32ExitCode);
            if (status.win32ExitCode == platform::kErrorServiceSpecificError)
                code += ", service-specific code " + std::to_string(status.serviceSpecificExitCode);
            return fail("the service stopped instead of running (exit code " + code + ")" + std::string(kEventLogHint));
        }
        if (waited >= kStartWait)
            return fail("the service did not report running within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartWait).count()) +
                        " seconds" + std::string(kEventLogHint));
        api.sleep(kStartPoll);
    }
}

// The service's own registry key, where the service manager keeps its
// configuration and the Environment value it hands to the process.
std::string serviceKey() { return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(kServiceName); }
constexpr std::string_view kEnvironment = "Environment";

// A value, or nothing when its key or the value itself does not exist.
Result<std::optional<platform::RegValue>> readValue(platform::WindowsApi& api, std::string_view key,
                                                    std::string_view name) {
    auto opened = api.regOpenKey(platform::kLocalMachine, key, platform::kKeyQueryValue);
    if (!opened) {
        if (hasCode(opened.error(), platform::kErrorFileNotFound)) return std::nullopt;
        return std::unexpected(opened.error());
    }
    auto value = api.regQueryValue(opened->get(), name);
    if (!value) {
        if (hasCode(value.error(), platform::kErrorFileNotFound)) return std::nullopt;
        return std::unexpected(value.error());
    }
    return std::move(*value);
}

Status writeValue(platform::WindowsApi& api, std::string_view key, std::string_view name,
                  const platform::RegValue& value) {
    ZJO_TRY_ASSIGN(auto created, api.regCreateKey(platform::kLocalMachine, key, platform::kKeySetValue));
    return api.regSetValue(created.key.get(), name, value);
}

Error settingsError(std::string_view what, const Error& cause) {
    std::string text = std::string(what) + ": " + cause.text;
    if (hasCode(cause, platform::kErrorAccessDenied)) text += kAdminHint;
    return Error(std::move(text), cause.code);
}

// The Environment value the new service is to get: the old service's, else
// the one an install that could not finish kept under kKeptSettingsKey.
struct CarriedEnvironment {
    std::optional<platform::RegValue> value;
    bool fromOldService = false;
};

Result<CarriedEnvironment> carriedEnvironment(platform::WindowsApi& api) {
    auto old = readValue(api, serviceKey(), kEnvironment);
    if (!old) return std::unexpected(settingsError("read the service's Environment value", old.error()));
    if (*old) return CarriedEnvironment{std::move(*old), true};
    auto kept = readValue(api, kKeptSettingsKey, kEnvironment);
    if (!kept)
        return std::unexpected(settingsError("read the Environment value kept by an earlier install", kept.error()));
    return CarriedEnvironment{std::move(*kept), false};
}

// Removes the old service: uninstall less the settings kept for the next install.
Status removeService(platform::WindowsApi& api);

}  // namespace

Status install(platform::WindowsApi& api, const config::opts& o, std::ostream& out) {
    // The relay's own checks first, with its texts: settings that the
    // service would refuse at its start change nothing here.
    ZJO_TRY_ASSIGN(const auto settings, relay::CheckConfig(o.config()));

    ZJO_TRY_ASSIGN(const auto self, api.moduleFileName());
    std::string folder = installFolder(api.environmentVariable("ProgramFiles"));
    // The service manager cannot resolve a relative path.
    if (!isAbsolutePath(folder)) {
        ZJO_TRY_ASSIGN_WRAP(const auto current, api.currentDirectory(), "current folder");
        folder = absolutePath(folder, current);
    }
    // The old service's settings are read before anything changes and kept
    // for this run; the new service gets them, and nothing else of the old one.
    ZJO_TRY_ASSIGN(const auto carried, carriedEnvironment(api));

    // A folder that cannot be made shows up as the copy's error.
    (void)api.createDirectories(folder);
    const std::string target = joinPath(folder, kProgramName);

    if (!sameFile(api, self, target)) {
        ZJO_TRY_ASSIGN(const auto aside, replaceProgram(api, self, folder, target));
        // The old service's key goes with it: its Environment value is kept
        // in the program's own key first, so that a run that ends before the
        // new service has it leaves it for the next install.
        if (carried.value && carried.fromOldService) {
            if (auto kept = writeValue(api, kKeptSettingsKey, kEnvironment, *carried.value); !kept) {
                if (!aside.empty()) (void)api.moveFile(aside, target);
                return std::unexpected(settingsError("keep the service's Environment value", kept.error()));
            }
        }
        // Only now, with the new program in place, does the old service go.
        (void)removeService(api);
        if (!aside.empty()) (void)api.deleteFile(aside);
    }

    auto manager = api.openSCManager(platform::kScManagerAllAccess);
    if (!manager)
        return std::unexpected(Error(manager.error().text + std::string(kAdminHint), manager.error().code));

    const std::vector<std::string> args = o.args();
    auto service = api.createService(manager->get(), serviceConfig(serviceCommandLine(target, args)));
    if (service) {
        Status configured = api.changeServiceDescription(service->get(), kDescription);
        if (configured && carried.value) {
            auto key = api.regOpenKey(platform::kLocalMachine, serviceKey(), platform::kKeySetValue);
            configured = key ? api.regSetValue(key->get(), kEnvironment, *carried.value)
                             : Status(std::unexpected(key.error()));
            if (!configured)
                configured = std::unexpected(settingsError("set the service's Environment value", configured.error()));
        }
        if (!configured) {
            (void)api.deleteService(service->get());
            service->reset();
            service = std::unexpected(configured.error());
        }
    }
    if (!service) return std::unexpected(service.error());
    // The new service holds the settings now; the kept copy has done its part.
    if (carried.value) (void)api.regDeleteKey(platform::kLocalMachine, kKeptSettingsKey);

    (void)api.changeServiceFailureActions(service->get(), recoveryActions());
    registerEventSource(api);
    if (auto stored = api.storeSecret(secretPlace(kServiceName), o.secret); !stored)
        return std::unexpected(stored.error());
    // Only when the variable is set: a key left from before went with the old
    // service (uninstall above), so no earlier previous secret lingers.
    if (!o.env.previousSecret.empty())
        if (auto stored = api.storeSecret(previousSecretPlace(kServiceName), o.env.previousSecret); !stored)
            return std::unexpected(stored.error());
    if (auto started = api.startService(service->get()); !started) return std::unexpected(started.error());
    if (auto running = awaitRunning(api, service->get()); !running) return running;

    // The values in force, after the defaults, as the firewall needs them.
    out << "ZJ Orvane Relay is running as a Windows service on " << settings.PublicIP << ':' << settings.Port
        << ".\n"
        << "Open UDP+TCP " << settings.Port << " and UDP " << settings.MinPort << '-' << settings.MaxPort
        << " in the firewall (inbound) if computers outside this network connect.\n";
    out.flush();
    return {};
}

namespace {

Status removeService(platform::WindowsApi& api) {
    ZJO_TRY_ASSIGN(auto manager, api.openSCManager(platform::kScManagerAllAccess));
    auto service = api.openService(manager.get(), kServiceName, platform::kServiceAllAccess);
    if (!service) {
        // Only a service that does not exist means there is nothing to remove.
        if (hasCode(service.error(), platform::kErrorServiceDoesNotExist)) return {};
        if (hasCode(service.error(), platform::kErrorAccessDenied))
            return std::unexpected(Error(service.error().text + std::string(kAdminHint), service.error().code));
        return std::unexpected(service.error());
    }

    (void)api.controlService(service->get(), platform::kControlStop);
    api.sleep(std::chrono::seconds(1));
    if (auto application = api.regOpenKey(platform::kLocalMachine, kEventLogApplication, platform::kKeySetValue))
        (void)api.regDeleteKey(application->get(), kServiceName);

    auto deleted = api.deleteService(service->get());
    // The service's key would take the secret with it once the service is
    // gone; removing it now does not wait for that.
    if (deleted) (void)api.deleteSecret(secretPlace(kServiceName));
    return deleted;
}

}  // namespace

Status uninstall(platform::WindowsApi& api) {
    auto removed = removeService(api);
    // Settings an unfinished install kept would otherwise reach the next one.
    if (removed) (void)api.regDeleteKey(platform::kLocalMachine, kKeptSettingsKey);
    return removed;
}

}  // namespace zjo::service
