// Where NtQuerySystemInformation(SystemProcessInformation) puts the fields
// the program reads, in a 64-bit process: one SYSTEM_PROCESS_INFORMATION
// record per process, chained by NextEntryOffset; the image name is a
// UNICODE_STRING whose Buffer points into the same buffer.
#pragma once

#include <cstddef>

namespace zjo::platform::process_list {

inline constexpr std::size_t kNextEntryOffset = 0;    // ULONG
inline constexpr std::size_t kImageNameLength = 56;   // USHORT, in bytes
inline constexpr std::size_t kImageNameBuffer = 64;   // PWSTR
inline constexpr std::size_t kUniqueProcessId = 80;   // HANDLE
inline constexpr std::size_t kSessionId = 100;        // ULONG
inline constexpr std::size_t kRecordSize = 256;       // sizeof(SYSTEM_PROCESS_INFORMATION)

// The first buffer asked for: 270,336 bytes.
inline constexpr std::size_t kFirstBufferSize = 0x42000;

}  // namespace zjo::platform::process_list
