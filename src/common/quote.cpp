#include "common/quote.hpp"

#include <cstdint>

namespace zjo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// blank. Other separators, format and control characters, private-use code
// points and non-characters are escaped.
bool printable(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    if (c < 0xA1) return false;  // C1 controls and U+00A0
    if (c == 0xAD) return false;
    if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F) return false;
    if (c == 0x890 || c == 0x891 || c == 0x8E2) return false;
    if (c == 0x1680 || c == 0x180E) return false;
    if (c >= 0x2000 && c <= 0x200F) return false;
    if (c >= 0x2028 && c <= 0x202F) return false;
    if (c >= 0x205F && c <= 0x206F) return false;
    if (c == 0x3000 || c == 0xFEFF) return false;
    if (c >= 0xE000 && c <= 0xF8FF) return false;
    if (c >= 0xFFF9 && c <= 0xFFFB) return false;
    // Matches the last two code points of every plane: 0x1FFFE and 0x1FFFF both mask to 0xFFFE.
    if ((c & 0xFFFE) == 0xFFFE) return false;
    if (c >= 0xFDD0 && c <= 0xFDEF) return false;
    if (c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F)) return false;
    if ((c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A)) return false;
    // Tags and the private use planes; the variation selectors between them are marks.
    if (c >= 0xE0000 && !(c >= 0xE0100 && c <= 0xE01EF)) return false;
    return true;
}

void hexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
    out.push_back('\\');
    out.push_back(prefix);
    // Highest digit first, leading zeros kept: 0x7F with 2 digits shifts by 4, then 0, giving
    // \x7f.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte
// does not start a valid, shortest-form sequence of a scalar value.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    // Unsigned, because a negative char would pass the b0 < 0x80 test as ASCII. When the result is
    // 0, cp may be unset or half built, so check the length first.
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Keeps the loop below from reading past the end when the text stops inside a sequence.
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bytes C0 AF decode to 0x2F, below the two-byte minimum 0x80, and are refused as an
    // overlong form.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t len = decodeUtf8(text, i, c);
        if (len == 0) {
            // Only one byte is consumed, so decoding resumes at the very next one: E2 82 41
            // becomes \xe2\x82A, keeping the valid A.
            hexEscape(out, 'x', static_cast<std::uint8_t>(text[i]), 2);
            ++i;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (printable(c)) {
                    out.append(text.substr(i, len));
                } else if (c < 0x80) {
                    hexEscape(out, 'x', c, 2);
                } else if (c < 0x10000) {
                    hexEscape(out, 'u', c, 4);
                } else {
                    hexEscape(out, 'U', c, 8);
                }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace zjo
