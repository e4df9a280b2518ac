#include "common/log_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_file.hpp"
#include "support/capture.hpp"

namespace zjo {
namespace {

TEST(LogChannel, ErrorLineHasScopeLevelDateAndOneBreak) {
    test::DiagCapture capture;
    capture.channel()->error("Failed to handle datagram: x");
    const auto raw = capture.raw();
    ASSERT_EQ(raw.size(), 1u);
    // "turn ERROR: 2026/12/21 09:04:51 Failed to handle datagram: x\n"
    const std::string_view line = raw[0];
    EXPECT_TRUE(line.starts_with("turn ERROR: ")) << line;
    EXPECT_TRUE(line.ends_with(" Failed to handle datagram: x\n")) << line;
    EXPECT_EQ(line.size(), 12 + 19 + 1 + 28 + 1) << line;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].message, "Failed to handle datagram: x");
}

TEST(LogChannel, LowerLevelsShownOnlyWhenAsked) {
    struct Case {
        log::Level shown;
        std::vector<std::string> levels;  // of the lines written, in order
    };
    const Case kCases[] = {
        {log::Level::Error, {"ERROR"}},
        {log::Level::Info, {"ERROR", "INFO"}},
        {log::Level::Trace, {"ERROR", "INFO", "TRACE"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.shown));
        test::DiagCapture capture(c.shown);
        auto& channel = *capture.channel();
        channel.error("e");
        int built = 0;
        channel.info([&] {
            ++built;
            return std::string("i");
        });
        // A hidden info line costs nothing: it is not even built.
        EXPECT_EQ(built, c.shown >= log::Level::Info ? 1 : 0);
        channel.write(log::Level::Trace, "t\n");
        std::vector<std::string> levels;
        for (const auto& l : capture.lines()) levels.push_back(l.level);
        EXPECT_EQ(levels, c.levels);
        for (const auto& r : capture.raw()) EXPECT_EQ(r.find('\n'), r.size() - 1) << r;
    }
    // A channel without an output shows nothing at any level.
    const log::Channel none{log::Sink{}, log::Level::Trace};
    EXPECT_FALSE(none.enabled(log::Level::Error));
    EXPECT_FALSE(log::Channel::quiet()->enabled(log::Level::Error));
}

TEST(LogChannel, EveryLineWrittenInOrderBelowTheQueueLimit) {
    test::DiagCapture capture;
    // Far below the queue's bytes however slowly the writer runs.
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i) capture.channel()->error("line " + std::to_string(i));
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), std::size_t{kLines});
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(messages[static_cast<std::size_t>(i)], "line " + std::to_string(i));
}

// A direct channel (the program log's kind) hands each line to its output
// in the caller's thread before the call returns, one call per line, even
// for a message with a break inside.
TEST(LogChannel, DirectChannelWritesInTheCallersThreadOneLinePerCall) {
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    log::Channel channel(
        [&](std::string_view l) {
            lines.emplace_back(l);
            threads.push_back(std::this_thread::get_id());
        },
        log::Level::Info, "relay", log::Delivery::Direct);
    channel.info([] { return std::string("two\nlines"); });
    ASSERT_EQ(lines.size(), 1u);
    channel.write(log::Level::Debug, "hidden");
    channel.error("e");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("relay INFO: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" two\nlines\n")) << lines[0];
    EXPECT_EQ(lines[1].size(), std::string_view("relay ERROR: 2026/12/21 09:04:51 e\n").size()) << lines[1];
    EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
}

// A channel that goes first hands what it queued to its output: no line is
// lost, and the output is not called after.
TEST(LogChannel, ChannelGoneAfterItsLinesReachedTheOutput) {
    auto written = std::make_shared<std::size_t>(0);
    {
        log::Channel channel([written](std::string_view lines) {
            for (const char c : lines) *written += c == '\n';
        });
        for (int i = 0; i < 100; ++i) channel.error("line " + std::to_string(i));
    }
    EXPECT_EQ(*written, 100u);
}

// An output that takes nothing until it is opened, as standard error into a
// pipe that nobody reads.
class StoppedOutput {
public:
    StoppedOutput()
        : channel_([this](std::string_view lines) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            for (std::size_t at = 0; at < lines.size();) {
                const std::size_t end = lines.find('\n', at);
                written_.emplace_back(lines.substr(at, end - at));
                at = end + 1;
            }
        }) {}
    ~StoppedOutput() { open(); }
    log::Channel& channel() { return channel_; }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The messages written, after the prefix, date and time.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : written_) out.push_back(l.substr(std::string_view("turn ERROR: 2026/12/21 09:04:51 ").size()));
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false;
    std::vector<std::string> written_;
    log::Channel channel_;  // last: it goes first, while the output is still here
};

TEST(LogChannel, StoppedOutputDropsAndCountsInsteadOfWaiting) {
    StoppedOutput output;
    auto& channel = output.channel();
    channel.error("first");
    ASSERT_TRUE(output.waitEntered());
    // The writer is held in the output with "first"; the queue takes whole
    // lines up to its bytes, the rest are counted. None of these waits.
    const std::string message(1000, 'x');
    const std::size_t lineBytes = std::string_view("turn ERROR: 2026/12/21 09:04:51 ").size() + message.size() + 1;
    // SECURITY.md's bound: the queue holds 1 MiB of lines.
    static_assert(log::kQueueBytes == 1 << 20);
    const std::size_t fit = (std::size_t{1} << 20) / lineBytes, extra = 500;
    for (std::size_t i = 0; i < fit + extra; ++i) channel.error(message);
    // Once the queue turned a line away, a line given as a function is not
    // even built until the writer has taken the queue: it is only counted.
    int built = 0;
    for (std::size_t i = 0; i < extra; ++i) channel.error([&] {
        ++built;
        return message;
    });
    EXPECT_EQ(built, 0);
    EXPECT_FALSE(channel.flush(std::chrono::milliseconds(20)));

    output.open();
    EXPECT_TRUE(channel.flush());
    channel.error([&] {
        ++built;
        return std::string("after");
    });
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(channel.flush());
    const auto written = output.messages();
    ASSERT_EQ(written.size(), 1 + fit + 1 + 1);
    EXPECT_EQ(written.front(), "first");
    for (std::size_t i = 1; i <= fit; ++i) ASSERT_EQ(written[i], message) << i;
    EXPECT_EQ(written[fit + 1], std::to_string(2 * extra) + " diagnostic lines dropped: standard error did not keep up");
    EXPECT_EQ(written.back(), "after");
}

// Lines dropped unbuilt from several threads while the writer keeps taking
// the queue: each one is written or counted in a notice, none lost.
TEST(LogChannel, LinesDroppedUnbuiltAreAllCounted) {
    std::mutex mutex;
    std::size_t written = 0, noticed = 0;
    {
        log::Channel channel([&](std::string_view lines) {
            std::lock_guard lock(mutex);
            for (std::size_t at = 0; at < lines.size();) {
                const std::size_t end = lines.find('\n', at);
                const auto line = lines.substr(at, end - at);
                if (const auto n = line.find(" diagnostic lines dropped"); n != std::string_view::npos) {
                    const auto from = line.rfind(' ', n - 1) + 1;
                    noticed += std::stoul(std::string(line.substr(from, n - from)));
                } else {
                    ++written;
                }
                at = end + 1;
            }
        });
        constexpr int kThreads = 4, kLines = 20'000;
        const std::string message(200, 'y');
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kLines; ++i) channel.error([&] { return message; });
            });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(channel.flush());
        std::lock_guard lock(mutex);
        EXPECT_EQ(written + noticed, std::size_t{kThreads} * kLines);
    }
}

// With a file, the channel's lines go to its output and the file alike, the
// lines given to copy() to the file only, in the order written.
TEST(LogChannel, CopyToFileTakesTheChannelsLinesAndTheCopies) {
    const auto path = std::filesystem::temp_directory_path() / "zjo_log_channel_copy.log";
    std::filesystem::remove(path);
    test::DiagCapture capture(log::Level::Info);
    auto& channel = *capture.channel();
    channel.copy("dropped: no file yet\n");
    channel.error("before the file");
    auto file = log::RotatingFile::open(path.string());
    ASSERT_TRUE(file.has_value()) << file.error().text;
    channel.copyTo(std::move(*file));
    channel.error("one");
    channel.copy("2027/01/03 12:00:00 own line\n");
    channel.info([] { return std::string("two"); });
    channel.write(log::Level::Debug, "hidden");
    ASSERT_TRUE(channel.flush());
    channel.copyTo(nullptr);  // closes the file
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"before the file", "one"}));
    EXPECT_EQ(capture.messages("INFO"), std::vector<std::string>{"two"});
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto raw = capture.raw();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(text.str(), raw[1] + "2027/01/03 12:00:00 own line\n" + raw[2]);
    in.close();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace zjo
