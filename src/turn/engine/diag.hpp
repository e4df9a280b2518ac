// The engine's own diagnostic lines, apart from the program's log: standard
// error, "turn ERROR: 2026/12/21 09:04:51 message". Errors are written by
// default; the program sets a lower level to show more.
//
// Lines are written by a thread of their own from a bounded queue, so that a
// slow or stopped reader of standard error never holds up the thread that
// reports: a line that finds the queue full is counted and dropped, and one
// line saying how many were dropped follows once the writer catches up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace zjo::turn::diag {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// Bytes of whole lines the queue holds for the writer.
inline constexpr std::size_t kQueueBytes = 1 << 20;

bool enabled(Level level);
// Queues one line; never waits for the output.
void write(Level level, std::string_view message);

inline void error(std::string_view m) { write(Level::Error, m); }
inline void info(std::string_view m) {
    if (enabled(Level::Info)) write(Level::Info, m);
}

// Waits until every line queued before the call has reached the output.
// Gives up, returning false, once the output has taken nothing for
// `patience` (a reader of standard error that stopped reading).
bool flush(std::chrono::milliseconds patience = std::chrono::seconds(1));

// The output: one or more whole lines per call, from the writer's thread.
using Sink = std::function<void(std::string_view lines)>;
// For tests: replaces the output (after what is queued reached the old one).
void setSink(Sink sink);
// The lowest level shown.
void setLevel(Level level);
// The output and level a process starts with.
void reset();

// The level of its name (error, warn, info, debug or trace); any other name
// is the error level.
Level levelNamed(std::string_view name);

}  // namespace zjo::turn::diag
