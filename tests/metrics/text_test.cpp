/*
 * Checks the formatters html, json, grouped and duration against tables of input and exact output.
 * One test puts each string through both escapers, so a row shows how the same bytes come out in
 * the page and in the JSON. The other covers whole numbers, doubles and durations. The tests share
 * no state.
 */
#include "metrics/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zjo::metrics {
namespace {

// Usernames are outside input: whatever bytes they hold, the page and the
// JSON stay well-formed and nothing in them is markup.
TEST(Text, EscapesForHtmlAndJson) {
    struct Case {
        std::string in, html, json;
    };
    // The row with an embedded NUL gives its length, 6, because a plain literal would end at the
    // NUL. Malformed UTF-8 yields one U+FFFD per byte here, so the two-byte cut sequence gives
    // two.
    const Case kCases[] = {
        {"1797947911:pc-12", "1797947911:pc-12", "\"1797947911:pc-12\""},
        {"", "", "\"\""},
        {"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;",
         "\"\\u003cscript\\u003ealert(\\\"x\\\")\\u003c/script\\u003e\""},
        {"a&b'c\\d", "a&amp;b&#39;c\\d", "\"a\\u0026b'c\\\\d\""},
        {std::string("n\x01l\0x\x7f", 6), "n\xEF\xBF\xBDl\xEF\xBF\xBDx\xEF\xBF\xBD", "\"n\\u0001l\\u0000x\\u007f\""},
        {"tab\tline\n", "tab\tline\n", "\"tab\\u0009line\\u000a\""},
        {"caf\xC3\xA9 \xE2\x80\xA8", "caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \\u2028\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong slash.
        {"\x80x\xE2\x82", "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(html(c.in), c.html);
        EXPECT_EQ(json(c.in), c.json);
    }
}

TEST(Text, ThousandsSeparatorsAndDurations) {
    const std::pair<std::uint64_t, const char*> kWhole[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {65535, "65,535"}, {1234567, "1,234,567"},
        {100000000, "100,000,000"}, {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"}};
    for (const auto& [n, text] : kWhole) EXPECT_EQ(grouped(n), text);
    // Doubles are rounded, so 999.5 becomes 1,000; negatives and NaN give 0.
    const std::pair<double, const char*> kFigures[] = {
        {3000, "3,000"}, {999.5, "1,000"}, {0.4, "0"}, {-5, "0"}, {std::nan(""), "0"}, {1e15, "1,000,000,000,000,000"}};
    for (const auto& [n, text] : kFigures) EXPECT_EQ(grouped(n), text);
    // Durations are cut to whole seconds, so 59.9 stays 59s. 90061 is 86400 + 3600 + 60 + 1.
    const std::pair<double, const char*> kDurations[] = {
        {0, "0s"}, {59.9, "59s"}, {60, "1m 0s"}, {3600, "1h 0m 0s"}, {90061, "1d 1h 1m 1s"}, {-3, "0s"}};
    for (const auto& [s, text] : kDurations) EXPECT_EQ(duration(s), text);
}

}  // namespace
}  // namespace zjo::metrics
