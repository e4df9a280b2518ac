/*
 * Checks RotatingFile against real files on disk: lines go through an open file, then the current
 * file and its numbered predecessors are read back by path. The fixture gives a test a fresh
 * folder in SetUp, path() builds names in it, read() fetches whole contents and TearDown deletes
 * the folder. Reads happen while the RotatingFile is still open, so a finished write must already
 * be visible to another reader.
 */
#include "common/log_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/quote.hpp"

namespace zjo::log {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("zjo_log_file_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The name depends on the test name alone, so a run that was cut short may have left this
        // folder behind. An old relay.log in it would be appended to and shift the sizes.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(LogFileTest, RotatesBySizeAndKeepsTheNewest) {
    const std::string p = path("relay.log");
    {
        std::ofstream(p, std::ios::binary) << "before\n";  // 7 bytes already there: appended to
    }
    auto f = RotatingFile::open(p, {.maxBytes = 20, .keep = 2});
    ASSERT_TRUE(f.has_value()) << f.error().text;
    for (const char* l : {"line 1\n", "line 2\n", "line 3\n", "line 4\n", "line 5\n"})
        ASSERT_TRUE((*f)->write(l).has_value());
    // 7-byte lines, 20 bytes a file: two lines each; the oldest file is gone.
    EXPECT_EQ(read(p), "line 4\nline 5\n");
    EXPECT_EQ(read(p + ".1"), "line 2\nline 3\n");
    EXPECT_EQ(read(p + ".2"), "before\nline 1\n");
    EXPECT_FALSE(fs::exists(p + ".3"));
    // Lines longer than the limit take a file of their own.
    const std::string big(30, 'x');
    ASSERT_TRUE((*f)->write(big + "\n").has_value());
    ASSERT_TRUE((*f)->write("after\n").has_value());
    EXPECT_EQ(read(p), "after\n");
    EXPECT_EQ(read(p + ".1"), big + "\n");
    EXPECT_EQ(read(p + ".2"), "line 4\nline 5\n");
}

TEST_F(LogFileTest, NoOldFilesKeptTruncates) {
    const std::string p = path("relay.log");
    auto f = RotatingFile::open(p, {.maxBytes = 10, .keep = 0});
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->write("first 1\n").has_value());
    // 8 + 7 = 15 bytes exceed 10, and with keep = 0 the first line is dropped instead of moving to
    // ".1".
    ASSERT_TRUE((*f)->write("second\n").has_value());
    EXPECT_EQ(read(p), "second\n");
    EXPECT_FALSE(fs::exists(p + ".1"));
}

TEST_F(LogFileTest, CannotOpenSaysWhy) {
    const std::string p = path("missing") + "/relay.log";
    const auto f = RotatingFile::open(p);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text, "log file " + quote(p) + ": no such file or directory");
}

}  // namespace
}  // namespace zjo::log
