// The load generator's output: one JSON object per line on standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zjo::bench {

// One JSON object on one line, written field by field.
class Json {
public:
    // Only quotes and backslashes are escaped; other bytes pass through as they are.
    Json& add(const char* k, const std::string& v) {
        key(k);
        out_ += '"';
        for (char ch : v) {
            if (ch == '"' || ch == '\\') out_ += '\\';
            out_ += ch;
        }
        out_ += '"';
        return *this;
    }
    Json& add(const char* k, const char* v) { return add(k, std::string(v)); }
    // Keeps six significant digits, so 1234567.0 is written as 1.23457e+06.
    Json& add(const char* k, double v) {
        key(k);
        char b[64];
        std::snprintf(b, sizeof b, "%.6g", v);
        out_ += b;
        return *this;
    }
    Json& add(const char* k, std::uint64_t v) {
        key(k);
        out_ += std::to_string(v);
        return *this;
    }
    Json& add(const char* k, int v) {
        key(k);
        out_ += std::to_string(v);
        return *this;
    }
    // The value goes in unquoted and unescaped, so it must already be valid JSON, such as an
    // object built by the caller.
    Json& raw(const char* k, const std::string& v) {
        key(k);
        out_ += v;
        return *this;
    }
    // The closing brace is printed but not stored. The flush lets a reader on a pipe see an event
    // at once, not when the buffer fills.
    void print() {
        std::printf("%s}\n", out_.c_str());
        std::fflush(stdout);
    }

private:
    void key(const char* k) {
        // The text starts as a lone brace, so a length above 1 means a field precedes this one and
        // a comma is needed.
        out_ += out_.size() > 1 ? ",\"" : "\"";
        out_ += k;
        out_ += "\":";
    }
    std::string out_ = "{";
};

// {"event":"<name>"}
inline void event(const char* name) { Json().add("event", name).print(); }

}  // namespace zjo::bench
