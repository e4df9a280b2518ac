// The process-wide logger: each line gets the local date and time in front
// ("2026/12/21 09:04:51 ") and goes to the sink in one call, in the caller's
// thread, before print returns. The sink is standard error unless replaced.
// It is a direct channel (common/log_channel.hpp) without a scope; the
// diagnostic lines go through a queued one, Channel::standardError().
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log_channel.hpp"
#include "common/log_file.hpp"

namespace zjo::log {

// Replaces the output, which receives one whole line per call (prefix and
// closing line break included); an empty sink throws every line away.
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

// Every line of standard error goes to the file at PATH (rotated by the
// limits) as well: those of Channel::standardError(), and the program's
// log (print) whatever its sink. For the whole process, once; "log file
// PATH: why" when the file cannot be opened, and nothing changes.
Status copyStandardErrorTo(const std::string& path, FileLimits limits = {});
// Ends the copy once what is queued has reached the file, which is closed.
void stopCopyingStandardError();

}  // namespace zjo::log
