/*
 * Pins down how system errors become message text and how the ZJO_TRY macros leave a function on
 * failure. The text cases feed raw messages and codes through the conversion directly, then
 * through std::error_code. The macro cases run small helper functions that return early, and count
 * the steps reached, so a failure that did not stop the function would show in the count as well
 * as in the text. Errors are compared by text and, where a system code is involved, by code too,
 * since wrapping may change only the text.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

namespace {

using namespace zjo;

TEST(SystemText, Table) {
    struct Case {
        std::string in;
        int code;
        std::string out;
    };
    // Trailing breaks, blanks and the full stop go, so "Access is denied.  " must lose its blanks
    // before its stop can be found. The first capital is lowered in "Address" and "A blocking" but
    // stays in "RPC" and "I/O". "Unknown error source" keeps its words, so matching on the
    // "Unknown error" prefix alone would be too broad.
    const Case kCases[] = {
        {"Address already in use", 98, "address already in use"},
        {"The specified service does not exist as an installed service.\r\n", 1060,
         "the specified service does not exist as an installed service"},
        {"Access is denied.  ", 5, "access is denied"},
        {"RPC server is unavailable", 1722, "RPC server is unavailable"},
        {"I/O error", 5, "I/O error"},
        {"A blocking operation was interrupted.", 10004, "a blocking operation was interrupted"},
        {"already lower case", 1, "already lower case"},
        // No text for the code: the number.
        {"asio.system error", 10048, "error 10048"},
        {"", 10048, "error 10048"},
        {"\r\n", 7, "error 7"},
        {"Unknown error 4711", 4711, "error 4711"},
        {"unknown error", 4711, "error 4711"},
        {"Unknown error source", 3, "unknown error source"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(systemText(c.in, c.code), c.out);
    }
}

TEST(SystemText, SystemErrorsFollowTheConvention) {
    EXPECT_EQ(systemError(std::make_error_code(std::errc::permission_denied)).text, "permission denied");
    // The generic category has no message of its own for 4711, so the text falls back to the
    // number while the code itself is kept.
    const Error unknown = systemError(std::error_code(4711, std::generic_category()));
    EXPECT_EQ(unknown.text, "error 4711");
    EXPECT_EQ(unknown.code.value(), 4711);
}

Status failing(std::string text) { return fail(std::move(text)); }
// Carries a value, unlike failing(), so ZJO_TRY_WRAP is also tried on a result whose value is
// simply discarded.
Result<int> number(bool ok) {
    if (ok) return 7;
    return fail("no number");
}

// Each step is tried in turn; `done` counts the steps that got through.
Status steps(bool first, bool second, int& done) {
    // A failure returns from steps() here, before the increment, which leaves done at 0.
    ZJO_TRY(first ? Status{} : failing("first step"));
    ++done;
    ZJO_TRY_WRAP(number(second), "second step");
    ++done;
    return {};
}

TEST(Try, ReturnsTheFirstFailureWithItsContext) {
    struct Case {
        bool first, second;
        std::string error;  // empty: success
        int done;
    };
    const Case kCases[] = {
        {true, true, "", 2},
        {false, true, "first step", 0},
        {true, false, "second step: no number", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        int done = 0;
        const auto r = steps(c.first, c.second, done);
        EXPECT_EQ(r ? std::string() : r.error().text, c.error);
        EXPECT_EQ(done, c.done);
    }
}

TEST(Try, KeepsTheSystemCode) {
    // The system's own text differs between C libraries; the code does not.
    const auto code = std::make_error_code(std::errc::timed_out);
    // The return type is spelled out because the macro returns an error from this lambda, and
    // `return {}` gives nothing to deduce from.
    const auto f = [&]() -> Status {
        ZJO_TRY_WRAP(Status(std::unexpected(systemError(code))), "wait");
        return {};
    };
    const auto r = f();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "wait: " + systemError(code).text);
    EXPECT_EQ(r.error().code, code);
}

// An `else` after the macro belongs to the caller's `if`.
TEST(Try, ElseBindsToTheCallersIf) {
    // Were the `else` taken by an `if` inside the macro, f(true, true) would give "unchecked" and
    // f(false, false) "checked and passed".
    const auto f = [](bool check, bool ok) -> Result<std::string> {
        std::string path;
        if (check)
            ZJO_TRY(ok ? Status{} : failing("checked"));
        else
            path = "unchecked";
        return path.empty() ? std::string("checked and passed") : path;
    };
    EXPECT_EQ(*f(true, true), "checked and passed");
    EXPECT_EQ(f(true, false).error().text, "checked");
    EXPECT_EQ(*f(false, false), "unchecked");
}

// The value of each step is carried on; the first failure ends the chain.
Result<int> sum(bool first, bool second, int& calls) {
    const auto step = [&](bool ok, int v) -> Result<int> {
        // Counted before the outcome is known, so a failing step counts too: a failure in the
        // second gives 2.
        ++calls;
        if (ok) return v;
        return std::unexpected(systemError(std::make_error_code(std::errc::timed_out)));
    };
    // This form declares a new variable, which must stay in scope for the sum below; the next one
    // assigns to an existing variable.
    ZJO_TRY_ASSIGN(const int a, step(first, 2));
    int b = 0;
    ZJO_TRY_ASSIGN_WRAP(b, step(second, 3), "second step");
    return a + b;
}

TEST(TryAssign, KeepsTheValueOrReturnsTheErrorWithItsCode) {
    const std::string cause = systemError(std::make_error_code(std::errc::timed_out)).text;
    struct Case {
        bool first, second;
        int value;          // when it succeeds
        std::string error;  // empty: success
        int calls;          // each expression is evaluated once, and none after a failure
    };
    const Case kCases[] = {
        {true, true, 5, "", 2},
        {false, true, 0, cause, 1},
        {true, false, 0, "second step: " + cause, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        int calls = 0;
        const auto r = sum(c.first, c.second, calls);
        EXPECT_EQ(calls, c.calls);
        if (c.error.empty()) {
            // Checked before the value is read; a failure here ends the whole test, leaving later
            // rows untried.
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
            EXPECT_EQ(r.error().code, std::make_error_code(std::errc::timed_out));
        }
    }
}

// A value that can only be moved is moved out, not copied; two uses in one
// scope do not collide.
TEST(TryAssign, MovesAMoveOnlyValue) {
    const auto make = [](int v) -> Result<std::unique_ptr<int>> { return std::make_unique<int>(v); };
    const auto f = [&]() -> Result<int> {
        // Copying a unique_ptr out of the result would not compile, so building this is already
        // part of the check.
        ZJO_TRY_ASSIGN(auto a, make(4));
        ZJO_TRY_ASSIGN(auto b, make(5));
        return *a + *b;
    };
    EXPECT_EQ(*f(), 9);
}

}  // namespace
