#include "turn/engine/diag.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.hpp"

namespace zjo::turn::diag {
namespace {

Level levelFromEnvironment() {
    const char* v = std::getenv("ZJO_RELAY_TURN_LOG");
    if (v == nullptr) return Level::Error;
    const std::string_view s(v);
    if (s == "trace") return Level::Trace;
    if (s == "debug") return Level::Debug;
    if (s == "info") return Level::Info;
    if (s == "warn") return Level::Warn;
    return Level::Error;
}

void writeStderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

struct State {
    std::atomic<int> level{static_cast<int>(levelFromEnvironment())};
    std::mutex mutex;
    Sink sink = writeStderr;
};

State& state() {
    static State s;
    return s;
}

std::string_view prefix(Level l) {
    switch (l) {
        case Level::Error: return "turn ERROR: ";
        case Level::Warn: return "turn WARNING: ";
        case Level::Info: return "turn INFO: ";
        case Level::Debug: return "turn DEBUG: ";
        case Level::Trace: return "turn TRACE: ";
    }
    return "turn: ";
}

}  // namespace

bool enabled(Level level) { return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view message) {
    if (!enabled(level)) return;
    std::string line(prefix(level));
    line += log::localTimestampNow();
    line.push_back(' ');
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sink) s.sink(line);
}

void setSink(Sink sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
}

void setLevel(Level level) { state().level.store(static_cast<int>(level)); }

void reset() {
    setSink(writeStderr);
    setLevel(levelFromEnvironment());
}

}  // namespace zjo::turn::diag
