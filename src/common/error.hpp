// Errors as values: a text in the project's convention (lower case, no full
// stop, context in front of the cause) and, where one exists, the system code.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zjo {

struct Error {
    std::string text;
    std::error_code code{};

    Error() = default;
    explicit Error(std::string t, std::error_code c = {}) : text(std::move(t)), code(c) {}
    const std::string& message() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// The cause with the context in front, "context: cause"; the system code is kept.
inline Error wrap(std::string_view context, const Error& cause) {
    std::string t;
    t.reserve(context.size() + 2 + cause.text.size());
    t.append(context).append(": ").append(cause.text);
    return Error(std::move(t), cause.code);
}

// A system's message in this project's form: no line break or closing full
// stop, the first letter in lower case (an acronym such as "RPC" stays), and
// "error N" where the system has no text for the code.
std::string systemText(std::string_view message, int code);

// An error from a system code, with the system's own message as its text.
inline Error systemError(std::error_code ec) { return Error(systemText(ec.message(), ec.value()), ec); }

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace zjo

// Early returns over std::expected: `ZJO_TRY(expr);` returns the error of a
// failed `expr` from the enclosing function, `ZJO_TRY_WRAP(expr, context);`
// returns it with the context in front. A value `expr` carries is dropped.
// The switch keeps an `else` that follows the macro bound to the caller's
// own `if`, not to the macro's; an `if` with no `else` wants the macro in
// braces (-Wdangling-else).
#define ZJO_TRY(expr)                                                    \
    switch (0)                                                           \
    case 0:                                                              \
    default:                                                             \
        if (auto zjo_try_result_ = (expr); zjo_try_result_) {            \
        } else                                                           \
            return std::unexpected(std::move(zjo_try_result_).error())

#define ZJO_TRY_WRAP(expr, context)                                      \
    switch (0)                                                           \
    case 0:                                                              \
    default:                                                             \
        if (auto zjo_try_result_ = (expr); zjo_try_result_) {            \
        } else                                                           \
            return std::unexpected(::zjo::wrap((context), zjo_try_result_.error()))

// Early returns that keep the value: `ZJO_TRY_ASSIGN(auto x, expr);` declares
// x (or assigns an existing lhs) with the value of a successful `expr` and
// otherwise returns its error from the enclosing function;
// `ZJO_TRY_ASSIGN_WRAP(lhs, expr, context);` returns it with the context in
// front. They are several statements: never the unbraced body of an `if` or
// a loop, and an lhs holds no comma outside parentheses.
#define ZJO_TRY_ASSIGN(lhs, expr) ZJO_TRY_ASSIGN_IMPL_(ZJO_TRY_NAME_(__COUNTER__), lhs, expr)
#define ZJO_TRY_ASSIGN_WRAP(lhs, expr, context) \
    ZJO_TRY_ASSIGN_WRAP_IMPL_(ZJO_TRY_NAME_(__COUNTER__), lhs, expr, context)

#define ZJO_TRY_ASSIGN_IMPL_(result, lhs, expr)                     \
    auto result = (expr);                                           \
    if (!result) return std::unexpected(std::move(result).error()); \
    lhs = std::move(*result)
#define ZJO_TRY_ASSIGN_WRAP_IMPL_(result, lhs, expr, context)                   \
    auto result = (expr);                                                       \
    if (!result) return std::unexpected(::zjo::wrap((context), result.error())); \
    lhs = std::move(*result)
#define ZJO_TRY_NAME_(n) ZJO_TRY_JOIN_(zjo_try_assign_result_, n)
#define ZJO_TRY_JOIN_(a, b) a##b
