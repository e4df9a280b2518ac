/*
 * Checks the layout of diagnostic lines and which levels are shown, by reading back what a
 * DiagCapture collected while it was in scope.
 */
#include "turn/engine/diag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.hpp"

namespace zjo::turn {
namespace {

TEST(Diag, ErrorLineHasScopeLevelDateAndOneBreak) {
    test::DiagCapture capture;
    diag::error("Failed to handle datagram: x");
    const auto raw = capture.raw();
    ASSERT_EQ(raw.size(), 1u);
    // "turn ERROR: 2026/12/21 09:04:51 Failed to handle datagram: x\n"
    const std::string_view line = raw[0];
    EXPECT_TRUE(line.starts_with("turn ERROR: ")) << line;
    EXPECT_TRUE(line.ends_with(" Failed to handle datagram: x\n")) << line;
    // Prefix 12, date and time 19, a space, message 28 and the line break: 61 in all. The date
    // differs on each run, so only its length is checked.
    EXPECT_EQ(line.size(), 12 + 19 + 1 + 28 + 1) << line;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].message, "Failed to handle datagram: x");
}

TEST(Diag, LowerLevelsShownOnlyWhenAsked) {
    struct Case {
        diag::Level shown;
        std::vector<std::string> levels;  // of the lines written, in order
    };
    const Case kCases[] = {
        {diag::Level::Error, {"ERROR"}},
        {diag::Level::Info, {"ERROR", "INFO"}},
        {diag::Level::Trace, {"ERROR", "INFO", "TRACE"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.shown));
        // A new capture for each case sets the level shown and keeps lines of earlier cases out.
        test::DiagCapture capture(c.shown);
        diag::error("e");
        diag::info("i");
        // Here the caller supplies the line break, unlike with error and info; the loop below
        // expects one break, at the end, from all three.
        diag::write(diag::Level::Trace, "t\n");
        std::vector<std::string> levels;
        for (const auto& l : capture.lines()) levels.push_back(l.level);
        EXPECT_EQ(levels, c.levels);
        for (const auto& r : capture.raw()) EXPECT_EQ(r.find('\n'), r.size() - 1) << r;
    }
}

}  // namespace
}  // namespace zjo::turn
