/*
 * Watches the logger from outside by replacing its sink and looking at the lines that arrive. The
 * fixture's sink appends to lines_, and the tests split a stored line into twenty characters of
 * date and time and the body after them. The timestamp format and the fatal exit are tested
 * without the fixture.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects what the logger hands its sink, and puts standard error back afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink holds a pointer to the fixture, so TearDown has to replace it before lines_ is
        // destroyed. Each view is copied into a string, which keeps the stored lines independent
        // of the logger's buffer.
        zjo::log::setSink([this](std::string_view line) { lines_.emplace_back(line); });
    }
    void TearDown() override { zjo::log::resetSink(); }

    // Has no lock of its own; the threaded test relies on the logger calling the sink for one line
    // at a time.
    std::vector<std::string> lines_;
};

// The date and time in front of every line: "2026/12/21 09:04:51 ".
const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(LogTest, OneWholeLinePerCall) {
    struct Case {
        std::string_view message;
        std::string_view body;  // what follows the date and time
    };
    constexpr Case kCases[] = {
        {"hello", "hello\n"},
        {"ends with a break\n", "ends with a break\n"},
        {"two\nlines", "two\nlines\n"},
        {"", "\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.message));
        lines_.clear();
        zjo::log::print(c.message);
        ASSERT_EQ(lines_.size(), 1u);
        const std::string& line = lines_[0];
        // Guards the substr calls below: 19 characters of date and time plus one space make 20.
        ASSERT_GE(line.size(), 20u);
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), kPrefix))
            << line;
        EXPECT_EQ(line.substr(20), c.body);
    }
}

TEST_F(LogTest, EmptySinkDiscards) {
    zjo::log::setSink({});
    zjo::log::print("nobody hears this");
    zjo::log::setSink([this](std::string_view line) { lines_.emplace_back(line); });
    zjo::log::print("heard");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].substr(20), "heard\n");
}

TEST_F(LogTest, LinesFromSeveralThreadsStayWhole) {
    constexpr int kThreads = 4, kLines = 250;
    {
        // The inner block matters: the jthread destructors join at its end, so no thread is still
        // appending when lines_ is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    zjo::log::print("thread " + std::to_string(t) + " line " + std::to_string(i));
            });
    }
    ASSERT_EQ(lines_.size(), std::size_t{kThreads * kLines});
    std::set<std::string> bodies;
    for (const auto& line : lines_) {
        ASSERT_TRUE(line.size() > 20 && std::regex_match(line.substr(0, 20), kPrefix)) << line;
        bodies.insert(line.substr(20));
    }
    // Each body names its thread and line, so all 1000 differ and a line delivered twice would
    // make the set smaller.
    EXPECT_EQ(bodies.size(), lines_.size());
    EXPECT_EQ(bodies.count("thread 3 line 249\n"), 1u);
}

TEST(Log, TimestampIsLocalAndZeroPadded) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    // With -1 mktime works out itself whether daylight saving applies on that date; a wrong fixed
    // flag would shift the hour.
    tm.tm_isdst = -1;
    EXPECT_EQ(zjo::log::localTimestamp(std::mktime(&tm)), "2026/01/02 03:04:05");
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithOne) {
    // This style runs the test program anew for the child instead of only forking, which matters
    // once other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(zjo::log::fatal("cannot go on"), ::testing::ExitedWithCode(1), "cannot go on");
}

}  // namespace
