// The process list as NtQuerySystemInformation(SystemProcessInformation)
// lays it out, written for the fake Windows layer: the mirror of the reader
// in service/is_service.cpp, over the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zjo::platform {

struct FakeProcess {
    std::uint64_t pid = 0;
    std::uint32_t session = 0;
    std::u16string imageName;
};

// The bytes the list takes: one record per process, each followed by its
// image name padded to 8 bytes.
std::size_t processListSize(const std::vector<FakeProcess>& processes);
// Writes the list at the front of buffer, which holds processListSize bytes
// at least; the image names point into the buffer itself.
void writeProcessList(std::span<std::uint8_t> buffer, const std::vector<FakeProcess>& processes);

}  // namespace zjo::platform
