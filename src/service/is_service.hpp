// The test for a start by the service manager: the parent process is
// "services.exe" in session 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/windows_api.hpp"

namespace zjo::service {

struct ProcessEntry {
    std::uint64_t pid = 0;
    std::uint32_t session = 0;
    std::u16string imageName;
};

// The records of a process list as NtQuerySystemInformation wrote it into
// buffer; nothing when a record or name lies outside the buffer.
std::optional<std::vector<ProcessEntry>> parseProcessList(std::span<const std::uint8_t> buffer);

// Equal without regard to case, by Unicode simple case folding.
bool isServicesExe(std::u16string_view imageName);

// Every failure makes the answer false.
bool isService(platform::WindowsApi& api);

}  // namespace zjo::service
