// Text for the operator's answers: HTML and JSON escaping of what came from
// outside, and numbers and durations as people read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zjo::metrics {

// Text for an HTML element's content or a quoted attribute: & < > " '
// as references, C0 controls and bytes that are not UTF-8 as U+FFFD.
std::string html(std::string_view text);

// A JSON string, quotes included: " \ and controls escaped, < > & as \u
// escapes (so it can sit in a page too), bytes that are not UTF-8 as U+FFFD.
std::string json(std::string_view text);

// A whole number with thousands separators: 1234567 as "1,234,567"; a
// fraction is rounded, a value below zero shown as 0.
std::string grouped(std::uint64_t n);
std::string grouped(double n);

// Seconds as "3d 4h 5m 6s", leaving out leading units that are zero.
std::string duration(double seconds);

}  // namespace zjo::metrics
