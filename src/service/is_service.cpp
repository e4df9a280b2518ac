/*
 * Decides whether the parent of this process is the service manager. isService gets the parent's
 * process ID, has the system's process list written into a buffer that it enlarges on demand, and
 * looks the ID up among the entries parseProcessList copies out. The records hold absolute name
 * pointers, so a list must be parsed while its buffer is still where it was filled.
 */
#include "service/is_service.hpp"

#include <cstring>

#include "platform/process_list_layout.hpp"

namespace zjo::service {
namespace {

namespace pl = platform::process_list;

// Copies the bytes out, so the offset needs no alignment; the caller must have checked the range.
template <class T>
T get(std::span<const std::uint8_t> b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The simple case folding of the characters that fold to a letter of
// "services.exe": the ASCII capitals and U+017F LATIN SMALL LETTER LONG S.
char16_t fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
    if (c == u'\u017F') return u's';
    return c;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> parseProcessList(std::span<const std::uint8_t> buffer) {
    std::vector<ProcessEntry> out;
    const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
    std::size_t at = 0;
    for (;;) {
        // The size is tested first because the subtraction would wrap for a buffer shorter than
        // one record.
        if (buffer.size() < pl::kRecordSize || at > buffer.size() - pl::kRecordSize) return std::nullopt;
        const auto record = buffer.subspan(at);
        ProcessEntry e;
        e.pid = get<std::uint64_t>(record, pl::kUniqueProcessId);
        e.session = get<std::uint32_t>(record, pl::kSessionId);
        const std::size_t nameBytes = get<std::uint16_t>(record, pl::kImageNameLength);
        const auto namePtr = static_cast<std::uintptr_t>(get<std::uint64_t>(record, pl::kImageNameBuffer));
        if (nameBytes != 0 && namePtr != 0) {
            if (namePtr < base) return std::nullopt;
            // The pointer becomes an offset, and the length is compared with what remains, so no
            // sum can overflow.
            const std::uintptr_t off = namePtr - base;
            if (off > buffer.size() || nameBytes > buffer.size() - off) return std::nullopt;
            // The length counts bytes: 24 give the 12 characters of "services.exe".
            e.imageName.resize(nameBytes / 2);
            std::memcpy(e.imageName.data(), buffer.data() + off, e.imageName.size() * 2);
        }
        out.push_back(std::move(e));
        const std::uint32_t next = get<std::uint32_t>(record, pl::kNextEntryOffset);
        if (next == 0) return out;
        // The step is relative to this record and not zero, so the walk always advances.
        at += next;
    }
}

bool isServicesExe(std::u16string_view imageName) {
    constexpr std::u16string_view kName = u"services.exe";
    // Folding maps one character to one, so differing lengths can't match.
    if (imageName.size() != kName.size()) return false;
    for (std::size_t i = 0; i < kName.size(); ++i)
        if (fold(imageName[i]) != kName[i]) return false;
    return true;
}

bool isService(platform::WindowsApi& api) {
    const auto self = api.queryInformationProcess();
    if (!self) return false;
    const std::uint64_t parent = self->inheritedFromUniqueProcessId;

    // 8-byte words, so the records are aligned as Windows wants them.
    std::vector<std::uint64_t> words(pl::kFirstBufferSize / 8);
    for (;;) {
        const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 8);
        const auto r = api.querySystemProcessInformation(bytes);
        if (r.status == platform::kStatusInfoLengthMismatch) {
            // A size that would not grow the buffer would only ask again for ever.
            if (r.returnLength <= bytes.size()) return false;
            // Rounds up to whole words: 1001 bytes need 126 words, or 1008 bytes.
            words.assign((std::size_t{r.returnLength} + 7) / 8, 0);
            continue;
        }
        if (r.status != platform::kStatusSuccess) return false;
        const auto list = parseProcessList(bytes);
        if (!list) return false;
        // The first entry with the parent's ID settles the answer.
        for (const auto& p : *list)
            if (p.pid == parent) return p.session == 0 && isServicesExe(p.imageName);
        return false;
    }
}

}  // namespace zjo::service
