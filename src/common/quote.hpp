// Double-quoted text with backslash escapes, as the relay's messages print
// user-supplied values: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 as \xNN, printable Unicode kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zjo {

std::string quote(std::string_view text);

// Decodes the UTF-8 sequence at s[i] into cp; its length, or 0 when the byte
// there does not start a valid, shortest-form sequence of a scalar value.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace zjo
