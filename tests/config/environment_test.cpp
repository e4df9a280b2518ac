/*
 * Pins down how ZJO_RELAY_ variables become a relay::Environment, how those settings reach
 * relay::Config and how AdditionsLine describes them. A map takes the place of the process
 * environment: lookup() wraps it as the function that readEnvironment and parseArgs ask for
 * values, so the machine's real variables play no part. A value that is not understood does not
 * stop the reading; the setting gets a fallback and a line goes into notUnderstood.
 */
#include "config/environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/options.hpp"

namespace zjo::config {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// The returned function holds a reference to the table, so the table must outlive it. An absent
// name gives the empty string, the same answer as a variable set to nothing. The less<> comparator
// lets find take the string_view without building a string.
EnvLookup lookup(const Table& t) {
    return [&t](std::string_view name) {
        const auto at = t.find(name);
        return at == t.end() ? std::string() : at->second;
    };
}

TEST(Environment, NothingSetIsTheDefaults) {
    const Table none;
    EXPECT_EQ(readEnvironment(lookup(none)), relay::Environment{});
}

// Each row: the variables, the settings they give, the lines they write.
TEST(Environment, ValuesAndWhatIsNotUnderstood) {
    using L = log::Level;
    // An empty want stands for the defaults, so in a row with a bad value it says the setting ends
    // up as if the variable were not set.
    struct Case {
        const char* name;
        Table env;
        relay::Environment want;
        std::vector<std::string> lines;
    };
    // Starts from the defaults, so a row states just the fields its variables change.
    const auto with = [](auto set) {
        relay::Environment e;
        set(e);
        return e;
    };
    // The thread count shows two kinds of fallback: 256 is taken silently and 257 is cut to 256
    // with a line, while 0, -2, 4abc and a number beyond 64 bits go back to one event loop per
    // processor.
    const Case cases[] = {
        {"threads", {{"ZJO_RELAY_TURN_THREADS", "4"}}, with([](auto& e) { e.loops = 4; }), {}},
        {"threads at the cap", {{"ZJO_RELAY_TURN_THREADS", "256"}}, with([](auto& e) { e.loops = 256; }), {}},
        {"threads above the cap",
         {{"ZJO_RELAY_TURN_THREADS", "257"}},
         with([](auto& e) { e.loops = 256; }),
         {"ZJO_RELAY_TURN_THREADS=\"257\" not understood: using 256, the most"}},
        {"threads zero",
         {{"ZJO_RELAY_TURN_THREADS", "0"}},
         {},
         {"ZJO_RELAY_TURN_THREADS=\"0\" not understood: using one event loop per processor"}},
        {"threads negative",
         {{"ZJO_RELAY_TURN_THREADS", "-2"}},
         {},
         {"ZJO_RELAY_TURN_THREADS=\"-2\" not understood: using one event loop per processor"}},
        {"threads garbage",
         {{"ZJO_RELAY_TURN_THREADS", "4abc"}},
         {},
         {"ZJO_RELAY_TURN_THREADS=\"4abc\" not understood: using one event loop per processor"}},
        {"threads beyond 64 bits",
         {{"ZJO_RELAY_TURN_THREADS", "99999999999999999999"}},
         {},
         {"ZJO_RELAY_TURN_THREADS=\"99999999999999999999\" not understood: using one event loop per processor"}},
        {"TCP times and queue",
         {{"ZJO_RELAY_TCP_IDLE_MS", "500"}, {"ZJO_RELAY_TCP_STALL_MS", "700"}, {"ZJO_RELAY_TCP_QUEUE_TOTAL", "4096"}},
         with([](auto& e) {
             // The next row shows what bad values fall back to: 30000 and 15000 for the times, and
             // 33554432, which is 32 * 1024 * 1024, for the queue.
             e.tcpIdleMs = 500;
             e.tcpStallMs = 700;
             e.tcpQueueTotal = 4096;
         }),
         {}},
        {"TCP times not understood",
         {{"ZJO_RELAY_TCP_IDLE_MS", "0"}, {"ZJO_RELAY_TCP_STALL_MS", "+5"}, {"ZJO_RELAY_TCP_QUEUE_TOTAL", "1 MB"}},
         {},
         {"ZJO_RELAY_TCP_IDLE_MS=\"0\" not understood: using 30000",
          "ZJO_RELAY_TCP_STALL_MS=\"+5\" not understood: using 15000",
          "ZJO_RELAY_TCP_QUEUE_TOTAL=\"1 MB\" not understood: using 33554432"}},
        {"level in capitals", {{"ZJO_RELAY_TURN_LOG", "INFO"}}, with([](auto& e) { e.turnLog = L::Info; }), {}},
        {"level mixed case", {{"ZJO_RELAY_TURN_LOG", "Debug"}}, with([](auto& e) { e.turnLog = L::Debug; }), {}},
        {"level warning", {{"ZJO_RELAY_TURN_LOG", "warning"}}, with([](auto& e) { e.turnLog = L::Warn; }), {}},
        {"level trace", {{"ZJO_RELAY_TURN_LOG", "trace"}}, with([](auto& e) { e.turnLog = L::Trace; }), {}},
        {"level unknown",
         {{"ZJO_RELAY_TURN_LOG", "verbose"}},
         with([](auto& e) { e.turnLog = L::Error; }),
         {"ZJO_RELAY_TURN_LOG=\"verbose\" not understood: using error (levels: error, warn, info, debug, trace)"}},
        {"metrics and log file",
         {{"ZJO_RELAY_METRICS", "127.0.0.1:9641"}, {"ZJO_RELAY_LOG_FILE", "relay.log"}},
         with([](auto& e) {
             e.metricsAt = "127.0.0.1:9641";
             e.logFile = "relay.log";
         }),
         {}},
        {"switches",
         {{"ZJO_RELAY_UDP_ONE_SOCKET", "1"}, {"ZJO_RELAY_IO_URING", "0"}},
         with([](auto& e) {
             // Both values are the opposite of the fallbacks, which the last row shows as 0 for
             // the first switch and 1 for the second.
             e.oneUdpSocket = true;
             e.gatherSockets = false;
         }),
         {}},
        {"quota and budget",
         {{"ZJO_RELAY_ALLOCATION_QUOTA", "40"}, {"ZJO_RELAY_ANSWER_BUDGET", "200"}},
         with([](auto& e) {
             e.allocationQuota = 40;
             e.answerBudget = 200;
         }),
         {}},
        {"quota and budget off",
         {{"ZJO_RELAY_ALLOCATION_QUOTA", "0"}, {"ZJO_RELAY_ANSWER_BUDGET", "0"}},
         with([](auto& e) {
             // Zero is a setting of its own here and means off, unlike the thread count and the
             // TCP idle time, where 0 is not understood. A bad value gives 16 and 50 instead.
             e.allocationQuota = 0;
             e.answerBudget = 0;
         }),
         {}},
        {"quota and budget not understood",
         {{"ZJO_RELAY_ALLOCATION_QUOTA", "-1"}, {"ZJO_RELAY_ANSWER_BUDGET", "1000001"}},
         {},
         {"ZJO_RELAY_ALLOCATION_QUOTA=\"-1\" not understood: using 16 (0 for no quota)",
          "ZJO_RELAY_ANSWER_BUDGET=\"1000001\" not understood: using 50 (0 for no budget)"}},
        // Taken as given: Start reads the lists and refuses a bad one.
        {"peer ranges and the previous secret",
         {{"ZJO_RELAY_PEER_ALLOW", "10.0.0.0/8, 192.0.2.0/24"},
          {"ZJO_RELAY_PEER_DENY", "not a range"},
          {"ZJO_RELAY_PREVIOUS_SECRET", " old secret "}},
         with([](auto& e) {
             // The text passes through unchanged, including the blanks around the secret, and even
             // "not a range" writes no line.
             e.peerAllow = "10.0.0.0/8, 192.0.2.0/24";
             e.peerDeny = "not a range";
             e.previousSecret = " old secret ";
         }),
         {}},
        {"switches not understood",
         {{"ZJO_RELAY_UDP_ONE_SOCKET", "yes"}, {"ZJO_RELAY_IO_URING", "off"}},
         {},
         {"ZJO_RELAY_UDP_ONE_SOCKET=\"yes\" not understood: using 0",
          "ZJO_RELAY_IO_URING=\"off\" not understood: using 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay::Environment want = c.want;
        // With the lines joined in before the comparison, a row that lists none also proves that
        // nothing was reported.
        want.notUnderstood = c.lines;
        EXPECT_EQ(readEnvironment(lookup(c.env)), want);
    }
}

// The options carry the environment's settings into the relay's.
TEST(Environment, ReadWithTheOptions) {
    const Table t{{"ZJO_RELAY_TURN_THREADS", "3"}, {"ZJO_RELAY_TURN_LOG", "nope"}};
    // The last argument supplies the public address, so the test does not depend on the machine's
    // own.
    const auto o = parseArgs({}, lookup(t), [] { return std::string("192.0.2.1"); });
    ASSERT_TRUE(o.has_value());
    const relay::Config c = o->config();
    // The good variable arrives as 3. The bad log level does not make parseArgs fail; its one line
    // travels along inside Env.
    EXPECT_EQ(c.Env.loops, 3u);
    EXPECT_EQ(c.Env.notUnderstood.size(), 1u);
}

TEST(Environment, AdditionsLineNamesWhatIsOn) {
    relay::Environment e;
    // With nothing to name, the result is empty and lacks even the "relay additions:" prefix.
    EXPECT_EQ(relay::AdditionsLine(e), "");
    e.gatherSockets = false;  // not one the line names
    EXPECT_EQ(relay::AdditionsLine(e), "");
    e.metricsAt = "127.0.0.1:9641";
    e.logFile = "relay.log";
    e.turnLog = log::Level::Info;
    e.loops = 2;
    EXPECT_EQ(relay::AdditionsLine(e),
              "relay additions: metrics on 127.0.0.1:9641, log file \"relay.log\", log level info, threads 2");
    e.metricsAt.clear();
    e.logFile.clear();
    e.loops = 0;
    EXPECT_EQ(relay::AdditionsLine(e), "relay additions: log level info");
    // Quota and budget are optionals: unset leaves them out of the line, 0 prints "off" and
    // another number prints itself. That is why they are reset() further down, where assigning 0
    // would still show them.
    e.allocationQuota = 0;
    e.answerBudget = 20;
    EXPECT_EQ(relay::AdditionsLine(e), "relay additions: log level info, allocation quota off, answer budget 20/s");
    e.allocationQuota = 4;
    e.answerBudget = 0;
    EXPECT_EQ(relay::AdditionsLine(e), "relay additions: log level info, allocation quota 4, answer budget off");
    // The peer ranges as the relay reads them, and only that a previous secret is on, never its text.
    e.allocationQuota.reset();
    e.answerBudget.reset();
    e.peerAllow = " 10.0.0.0/8,::ffff:192.0.2.0/120";
    e.peerDeny = "10.1.0.0/16";
    e.previousSecret = "hush";
    EXPECT_EQ(relay::AdditionsLine(e),
              "relay additions: log level info, peers allowed 10.0.0.0/8 192.0.2.0/24, peers denied 10.1.0.0/16, "
              "previous secret accepted");
}

}  // namespace
}  // namespace zjo::config
