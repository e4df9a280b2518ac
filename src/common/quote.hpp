// Double-quoted text with backslash escapes, as the relay's messages print
// user-supplied values: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 as \xNN, printable Unicode kept.
#pragma once

#include <string>
#include <string_view>

namespace zjo {

std::string quote(std::string_view text);

}  // namespace zjo
