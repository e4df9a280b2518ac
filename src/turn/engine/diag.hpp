// The engine's own diagnostic lines, apart from the program's log: standard
// error, "turn ERROR: 2026/12/21 09:04:51 message". Errors are written by
// default; the environment setting ZJO_RELAY_TURN_LOG (error, warn, info,
// debug or trace) shows the lower levels too.
#pragma once

#include <functional>
#include <string_view>

namespace zjo::turn::diag {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

bool enabled(Level level);
void write(Level level, std::string_view message);

inline void error(std::string_view m) { write(Level::Error, m); }
inline void info(std::string_view m) {
    if (enabled(Level::Info)) write(Level::Info, m);
}

// For tests: replaces the output (whole lines) and the level shown.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink);
void setLevel(Level level);
void reset();

}  // namespace zjo::turn::diag
