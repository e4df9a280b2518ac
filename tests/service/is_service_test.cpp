// The test for a start by the service manager, over process lists the fake
// lays out as Windows does.
#include "service/is_service.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/fake/fake_windows_api.hpp"
#include "platform/process_list_layout.hpp"

namespace {

using namespace zjo::service;
using zjo::platform::FakeProcess;
using zjo::platform::FakeWindowsApi;

// The answer is true only if the record with the parent's pid is in session 0 and its whole image
// name equals services.exe under case folding.
TEST(IsService, ParentAndSession) {
    struct Case {
        const char* name;
        FakeProcess parent;
        bool expected;
    };
    // The two non-ASCII rows pin the kind of comparison: an ASCII-only one would refuse the long
    // s, and one that upper-cases both sides would accept the dotless i, whose capital is a plain
    // I.
    const Case cases[] = {
        {"services.exe in session 0", {700, 0, u"services.exe"}, true},
        {"capitals", {700, 0, u"SERVICES.EXE"}, true},
        {"mixed case", {700, 0, u"Services.Exe"}, true},
        {"long s folds to s", {700, 0, u"\u017Fervices.exe"}, true},
        {"another session", {700, 1, u"services.exe"}, false},
        {"a console", {700, 1, u"cmd.exe"}, false},
        {"session 0, other program", {700, 0, u"svchost.exe"}, false},
        {"a longer name", {700, 0, u"services.exe2"}, false},
        {"a path is not the name", {700, 0, u"C:\\Windows\\System32\\services.exe"}, false},
        {"dotless i does not fold to i", {700, 0, u"serv\u0131ces.exe"}, false},
        {"no name", {700, 0, u""}, false},
        {"parent not in the list", {701, 0, u"services.exe"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowsApi api;
        api.self = {1000, 700};
        // The process itself is listed in session 1, so the rows that expect true also show that
        // its own session doesn't count, just the parent's.
        api.processes = {{4, 0, u"System"}, c.parent, {1000, 1, u"zjorvane-relay.exe"}};
        EXPECT_EQ(isService(api), c.expected);
    }
}

// Two records share pid 700. The search ends at the first, so the matching one behind it can't
// turn the answer to true.
TEST(IsService, FirstMatchingRecordDecides) {
    FakeWindowsApi api;
    api.self = {1000, 700};
    api.processes = {{700, 1, u"cmd.exe"}, {700, 0, u"services.exe"}};
    EXPECT_FALSE(isService(api));
}

TEST(IsService, ListLargerThanTheFirstBuffer) {
    FakeWindowsApi api;
    api.self = {1000, 700};
    // The parent goes in last, behind 3000 others, so a list cut short would lose it and give
    // false.
    for (std::uint64_t pid = 10000; pid < 13000; ++pid) api.processes.push_back({pid, 1, u"worker.exe"});
    api.processes.push_back({700, 0, u"services.exe"});
    // The list grows between the queries, so the reported size is short once more.
    api.growAfterMismatch = 5;
    EXPECT_TRUE(isService(api));
    // One query with the first buffer, one with the size then reported, and one more after the
    // growth. The assertion guards the indexing below.
    ASSERT_EQ(api.queriedBufferSizes.size(), 3u);
    EXPECT_EQ(api.queriedBufferSizes[0], zjo::platform::process_list::kFirstBufferSize);
    EXPECT_GT(api.queriedBufferSizes[1], api.queriedBufferSizes[0]);
    EXPECT_GT(api.queriedBufferSizes[2], api.queriedBufferSizes[1]);
}

TEST(IsService, FailuresAnswerFalse) {
    for (const char* call : {"NtQueryInformationProcess", "NtQuerySystemInformation"}) {
        SCOPED_TRACE(call);
        FakeWindowsApi api;
        api.self = {1000, 700};
        api.processes = {{700, 0, u"services.exe"}};
        // True before the failure is set, so the false afterwards can come from nothing but the
        // failed call.
        ASSERT_TRUE(isService(api));
        api.failCall(call);
        EXPECT_FALSE(isService(api));
    }
}

TEST(ParseProcessList, RejectsRecordsOutsideTheBuffer) {
    namespace pl = zjo::platform::process_list;
    FakeWindowsApi api;
    api.processes = {{1, 0, u"a.exe"}, {2, 0, u"b.exe"}};
    // 64-bit words keep the records aligned for their pointers; 1024 of them make 8192 bytes.
    std::vector<std::uint64_t> words(1024);
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 8);
    // Each case refills the buffer, which undoes the previous case's damage to the first record.
    auto fill = [&] { ASSERT_EQ(api.querySystemProcessInformation(bytes).status, 0u); };

    fill();
    const auto list = parseProcessList(bytes);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].imageName, u"a.exe");
    EXPECT_EQ((*list)[1].pid, 2u);
    EXPECT_EQ((*list)[1].imageName, u"b.exe");

    // A next offset past the end.
    fill();
    // Counted from the first record at 0, the next would start at byte 8000, with 192 bytes left.
    const std::uint32_t far = 8000;
    std::memcpy(bytes.data() + pl::kNextEntryOffset, &far, 4);
    EXPECT_FALSE(parseProcessList(bytes));
    // A name pointer outside the buffer.
    fill();
    // The field holds an address, not an offset: 16 as an offset would still fall inside the
    // buffer.
    const std::uint64_t wild = 16;
    std::memcpy(bytes.data() + pl::kImageNameBuffer, &wild, 8);
    EXPECT_FALSE(parseProcessList(bytes));
    // A name longer than what is left of the buffer.
    fill();
    // 65534 bytes is even, a whole number of UTF-16 units, so it is the size that gets it refused.
    const std::uint16_t longName = 0xFFFE;
    std::memcpy(bytes.data() + pl::kImageNameLength, &longName, 2);
    EXPECT_FALSE(parseProcessList(bytes));
    // Shorter than one record.
    EXPECT_FALSE(parseProcessList(bytes.first(100)));
}

}  // namespace
