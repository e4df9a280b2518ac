#include "common/error.hpp"

namespace zjo {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLower(a[i]) != toLower(b[i])) return false;
    return true;
}

// The texts that stand for "no text": asio's fallback on Windows when
// FormatMessage has none for the code, and the C library's "Unknown error N".
bool saysNothing(std::string_view m) {
    if (m.empty() || m == "asio.system error" || m == "asio.misc error") return true;
    constexpr std::string_view kUnknown = "unknown error";
    if (m.size() < kUnknown.size() || !equalsNoCase(m.substr(0, kUnknown.size()), kUnknown)) return false;
    const std::string_view rest = m.substr(kUnknown.size());
    if (rest.empty()) return true;
    if (rest[0] != ' ' || rest.size() == 1) return false;
    for (const char c : rest.substr(1))
        if ((c < '0' || c > '9') && c != '-') return false;
    return true;
}

}  // namespace

std::string systemText(std::string_view message, int code) {
    while (!message.empty() && (isBlank(message.back()) || message.back() == '.')) message.remove_suffix(1);
    while (!message.empty() && isBlank(message.front())) message.remove_prefix(1);
    if (saysNothing(message)) return "error " + std::to_string(code);
    std::string text(message);
    // A word of capitals ("RPC", "I/O") is a name and stays as it is.
    const bool word = text.size() == 1 || text[1] == ' ' || (text[1] >= 'a' && text[1] <= 'z');
    if (isUpper(text[0]) && word) text[0] = toLower(text[0]);
    return text;
}

}  // namespace zjo
