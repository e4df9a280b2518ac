// The process-wide logger: each line gets the local date and time in front
// ("2026/12/21 09:04:51 ") and goes to the sink in one call, under the
// logger's own lock. The sink is standard error unless replaced.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace zjo::log {

// Receives one whole line, prefix and closing line break included.
using Sink = std::function<void(std::string_view line)>;

// Replaces the output; an empty sink throws every line away.
void setSink(Sink sink);
// Puts standard error back as the output.
void resetSink();
// A second output that takes every line as well, whatever the sink (a log
// file); called under the logger's lock, so it must not log. Empty: none.
void setCopy(Sink copy);

void print(std::string_view message);

// Writes a fatal line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string localTimestamp(std::time_t t);
std::string localTimestampNow();

}  // namespace zjo::log
