/*
 * Formats text and numbers for the page and the JSON answers. Both escapers walk the input through
 * one UTF-8 decoder, so broken bytes come out as U+FFFD and the output stays well formed. The
 * number helpers turn NaN and negative values into zero instead of failing.
 */
#include "metrics/text.hpp"

#include <cmath>

#include "common/quote.hpp"

namespace zjo::metrics {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Calls f(c, bytes) for each scalar value of the text and its bytes; a byte
// that does not start a valid sequence comes alone, as U+FFFD.
template <class F>
void scalars(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t len = decodeUtf8(text, i, c);
        if (len == 0) {
            f(char32_t{0xFFFD}, kReplacement);
            // Moves on by a single byte, so the loop always ends and a valid character right after
            // a bad byte is kept.
            ++i;
        } else {
            f(c, text.substr(i, len));
            i += len;
        }
    }
}

}  // namespace

// Both kinds of quote are escaped too, so the result also fits inside a quoted attribute.
std::string html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    scalars(text, [&](char32_t c, std::string_view bytes) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            // Control characters other than tab and newline become U+FFFD; a carriage return is
            // among them.
            default: out += (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F ? kReplacement : bytes;
        }
    });
    return out;
}

// The result includes its surrounding quotes, so callers add none.
std::string json(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    scalars(text, [&](char32_t c, std::string_view bytes) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        } else {
            out += bytes;
        }
    });
    return out += "\"";
}

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: 1234567 gets one
        // before the 2 and one before the 5. The i > 0 test prevents a leading comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string grouped(double n) {
    if (!(n > 0)) return "0";  // NaN too
    // Converting a double beyond the integer's range is undefined, so values from 1.8e19 up, just
    // under 2^64, show as that cap.
    return grouped(n < 1.8e19 ? static_cast<std::uint64_t>(std::round(n)) : std::uint64_t{18'000'000'000'000'000'000u});
}

// Fractions are dropped. Once a larger unit appears the smaller ones stay, even at zero: 86400
// gives "1d 0h 0m 0s", while 59 gives "59s".
std::string duration(double seconds) {
    const auto s = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    const std::uint64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60;
    std::string out;
    if (d) out += std::to_string(d) + "d ";
    if (d || h) out += std::to_string(h) + "h ";
    if (d || h || m) out += std::to_string(m) + "m ";
    return out + std::to_string(s % 60) + "s";
}

}  // namespace zjo::metrics
