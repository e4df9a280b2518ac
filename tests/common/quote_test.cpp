/*
 * Pins the output of quote with one table of byte strings and their quoted forms. Printable text
 * passes through between double quotes, while control characters, bytes that are not valid UTF-8
 * and unprintable code points come out as escapes.
 */
#include "common/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// A broken sequence is escaped byte by byte and the reading goes on behind it: the bytes e2 86
// followed by z give two \x escapes and a plain z.
TEST(Quote, Table) {
    struct Case {
        // The sv suffix takes the length from the literal, so the row with a NUL is one byte long
        // and not empty.
        std::string_view in;
        std::string_view out;
    };
    const Case kCases[] = {
        {""sv, R"("")"sv},
        {"plain text"sv, R"("plain text")"sv},
        {"it's"sv, R"("it's")"sv},
        {R"(say "hi")"sv, R"("say \"hi\"")"sv},
        {R"(a\b)"sv, R"("a\\b")"sv},
        {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
        {"\0"sv, R"("\x00")"sv},
        {"\x01"sv, R"("\x01")"sv},
        {"\x1b[0m"sv, R"("\x1b[0m")"sv},
        {"\x1f"sv, R"("\x1f")"sv},
        {"\x7f"sv, R"("\x7f")"sv},
        // Bytes that are not UTF-8: stray, truncated, overlong, surrogate, beyond U+10FFFF.
        {"\xff"sv, R"("\xff")"sv},
        {"a\x80z"sv, R"("a\x80z")"sv},
        {"a\xc3"sv, R"("a\xc3")"sv},
        {"\xe2\x86z"sv, R"("\xe2\x86z")"sv},
        {"\xc0\x80"sv, R"("\xc0\x80")"sv},
        {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
        {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
        // Printable Unicode stays as it is.
        {"caf\xc3\xa9"sv, "\"caf\xc3\xa9\""sv},
        {"a\xe2\x86\x92z"sv, "\"a\xe2\x86\x92z\""sv},
        {"\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9"sv,
         "\"\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9\""sv},
        {"\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""sv},  // U+1F600
        // Unicode controls, separators, format characters and private use.
        {"\xc2\x80"sv, R"("\u0080")"sv},
        {"\xc2\x9f"sv, R"("\u009f")"sv},
        {"\xc2\xa0"sv, R"("\u00a0")"sv},
        {"\xc2\xad"sv, R"("\u00ad")"sv},
        {"a\xe2\x80\x8b"sv, R"("a\u200b")"sv},
        {"\xe2\x80\xa8"sv, R"("\u2028")"sv},
        {"\xe3\x80\x80"sv, R"("\u3000")"sv},
        {"\xef\xbb\xbfx"sv, R"("\ufeffx")"sv},
        {"\xee\x80\x80"sv, R"("\ue000")"sv},
        {"\xef\xbf\xbe"sv, R"("\ufffe")"sv},
        {"\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},
        {"\xd8\x80"sv, R"("\u0600")"sv},
        {"a\xd8\x9c" "b"sv, R"("a\u061cb")"sv},
        {"\xdb\x9d"sv, R"("\u06dd")"sv},
        {"\xdc\x8f"sv, R"("\u070f")"sv},
        {"\xe0\xa3\xa2"sv, R"("\u08e2")"sv},
        {"\xf0\x91\x82\xbd"sv, R"("\U000110bd")"sv},
        {"\xf0\x9d\x85\xb3"sv, R"("\U0001d173")"sv},
        {"\xf3\xb0\x80\x80"sv, R"("\U000f0000")"sv},
        // Marks and symbols next to those are printable: U+00A1, U+FFFD, a variation selector.
        {"\xc2\xa1"sv, "\"\xc2\xa1\""sv},
        {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
        {"a\xf3\xa0\x84\x80"sv, "\"a\xf3\xa0\x84\x80\""sv},
    };
    for (const auto& c : kCases) {
        // The trace shows the quoted form, because the input may hold control bytes or broken
        // UTF-8 that would garble the report.
        SCOPED_TRACE(std::string(c.out));
        EXPECT_EQ(zjo::quote(c.in), c.out);
    }
}

}  // namespace
