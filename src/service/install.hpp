// The commands install and uninstall as portable logic over the Windows
// layer: the steps, their order, which failures are ignored and the texts.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/options.hpp"
#include "platform/windows_api.hpp"
#include "service/windows_path.hpp"

namespace zjo::service {

inline constexpr std::string_view kDisplayName = "ZJ Orvane Relay";
inline constexpr std::string_view kDescription =
    "Relays ZJ Orvane sessions on this network so their traffic stays on equipment you control.";
inline constexpr std::string_view kEventLogApplication = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// The program's own key under HKEY_LOCAL_MACHINE: it holds the old service's
// Environment value while install replaces the service, and beyond when the
// new service could not be made (the old one still marked for deletion).
inline constexpr std::string_view kKeptSettingsKey = "SOFTWARE\\ZJ Orvane Relay";
inline constexpr std::string_view kAdminHint = " (run this from an administrator prompt)";

// One element of a Windows command line, quoted so that the program's
// command-line reader gives it back unchanged.
std::string quoteArg(std::string_view element);
// The target path and the option list, each quoted, joined with blanks.
std::string serviceCommandLine(std::string_view target, std::span<const std::string> args);

// "ProgramFiles" joined with "ZJ Orvane Relay".
std::string installFolder(std::string_view programFiles);

platform::ServiceConfig serviceConfig(std::string commandLine);
platform::FailureActions recoveryActions();

// True when both paths can be examined and lead to one file.
bool sameFile(platform::WindowsApi& api, std::string_view a, std::string_view b);

// Checks the settings as the relay's start does, puts the program in place
// without losing the old one, registers the service with the old service's
// Environment value (or the one kept by an install that could not finish),
// starts it and waits until it runs; then writes the two lines of a
// successful install to out.
Status install(platform::WindowsApi& api, const config::opts& o, std::ostream& out);
Status uninstall(platform::WindowsApi& api);

}  // namespace zjo::service
