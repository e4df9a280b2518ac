#include "platform/fake/process_list_writer.hpp"

#include <cstring>

#include "platform/process_list_layout.hpp"

namespace zjo::platform {
namespace {

namespace pl = process_list;

template <class T>
void put(std::span<std::uint8_t> b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

std::size_t recordSize(const FakeProcess& p) {
    return pl::kRecordSize + ((p.imageName.size() * 2 + 7) & ~std::size_t{7});
}

}  // namespace

std::size_t processListSize(const std::vector<FakeProcess>& processes) {
    std::size_t need = 0;
    for (const auto& p : processes) need += recordSize(p);
    return need;
}

void writeProcessList(std::span<std::uint8_t> buffer, const std::vector<FakeProcess>& processes) {
    std::memset(buffer.data(), 0, processListSize(processes));
    std::size_t at = 0;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& p = processes[i];
        const std::size_t nameBytes = p.imageName.size() * 2;
        const std::size_t size = recordSize(p);
        const std::uint32_t next = i + 1 == processes.size() ? 0 : static_cast<std::uint32_t>(size);
        put(buffer, at + pl::kNextEntryOffset, next);
        put(buffer, at + pl::kImageNameLength, static_cast<std::uint16_t>(nameBytes));
        put(buffer, at + pl::kImageNameLength + 2, static_cast<std::uint16_t>(nameBytes));
        const auto nameAt = reinterpret_cast<std::uintptr_t>(buffer.data() + at + pl::kRecordSize);
        put(buffer, at + pl::kImageNameBuffer, static_cast<std::uint64_t>(nameBytes == 0 ? 0 : nameAt));
        put(buffer, at + pl::kUniqueProcessId, p.pid);
        put(buffer, at + pl::kSessionId, p.session);
        std::memcpy(buffer.data() + at + pl::kRecordSize, p.imageName.data(), nameBytes);
        at += size;
    }
}

}  // namespace zjo::platform
