#include "turn/engine/diag.hpp"

#include <gtest/gtest.h>

#include <regex>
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
    EXPECT_TRUE(std::regex_match(
        raw[0], std::regex(R"(turn ERROR: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to handle datagram: x\n)")))
        << raw[0];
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
        test::DiagCapture capture(c.shown);
        diag::error("e");
        diag::info("i");
        diag::write(diag::Level::Trace, "t\n");
        std::vector<std::string> levels;
        for (const auto& l : capture.lines()) levels.push_back(l.level);
        EXPECT_EQ(levels, c.levels);
        for (const auto& r : capture.raw()) EXPECT_EQ(r.find('\n'), r.size() - 1) << r;
    }
}

}  // namespace
}  // namespace zjo::turn
