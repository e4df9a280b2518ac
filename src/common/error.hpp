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

// "context: cause", as "%w" wrapping prints it; the system code is kept.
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
