/*
 * Checks how a command word is recognised and run: hasCommandWord() looks at the first argument,
 * and runCommand() picks one of two callbacks. The callbacks here record their calls and return a
 * preset result, so the tests see which one ran, with which secret, and that its error comes back
 * unchanged.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zjo::cli {
namespace {

TEST(Command, FirstArgumentIsCommandWord) {
    struct Case {
        std::vector<std::string> args;
        bool want;
    };
    // Just a leading '-' makes the first argument an option. An empty string and " -secret" with
    // its space count as words, and a word after an option is not looked for.
    const Case cases[] = {
        {{}, false},          {{"install"}, true}, {{"", "-h"}, true}, {{"-secret=s", "install"}, false},
        {{"-"}, false},       {{"--"}, false},     {{"x"}, true},      {{" -secret"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(hasCommandWord(c.args), c.want);
    }
}

TEST(Command, RunsTheNamedCommand) {
    struct Case {
        std::string word;
        std::string secret;
        Status installResult, uninstallResult;
        std::string wantError;  // empty: success
        std::vector<std::string> wantCalls;
    };
    // install needs a secret and uninstall does not. Words match by exact case, and an unknown one
    // is quoted with tabs, quotes, backslashes and unprintable bytes escaped.
    const Case cases[] = {
        {"install", "s", {}, {}, "", {"install s"}},
        {"install", "", {}, {}, "-secret is required", {}},
        {"install", "s", fail("copy to X: denied"), {}, "copy to X: denied", {"install s"}},
        {"uninstall", "", {}, {}, "", {"uninstall"}},
        {"uninstall", "s", {}, fail("access denied"), "access denied", {"uninstall"}},
        {"Install", "s", {}, {}, "unknown command \"Install\" (use install or uninstall)", {}},
        {"", "s", {}, {}, "unknown command \"\" (use install or uninstall)", {}},
        {"run\t\"x\"\\", "s", {}, {}, "unknown command \"run\\t\\\"x\\\"\\\\\" (use install or uninstall)", {}},
        {"\xff", "s", {}, {}, "unknown command \"\\xff\" (use install or uninstall)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        std::vector<std::string> calls;
        const Commands commands{
            [&](const config::opts& o) {
                calls.push_back("install " + o.secret);
                return c.installResult;
            },
            [&] {
                calls.push_back("uninstall");
                return c.uninstallResult;
            },
        };
        config::opts o;
        o.secret = c.secret;
        const Status got = runCommand(c.word, o, commands);
        if (c.wantError.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().text;
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text, c.wantError);
        }
        // Compared on failure too: a missing secret or an unknown word must reach neither
        // callback.
        EXPECT_EQ(calls, c.wantCalls);
    }
}

}  // namespace
}  // namespace zjo::cli
