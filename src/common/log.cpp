#include "common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zjo::log {
namespace {

void writeStderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

struct State {
    std::mutex mutex;
    Sink sink = writeStderr;
    bool discard = false;
    Sink copy;
};

State& state() {
    static State s;
    return s;
}

// std::localtime shares one buffer; every caller in the process goes through here.
std::mutex& timeMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string localTimestamp(std::time_t t) {
    char buf[32];
    std::lock_guard lock(timeMutex());
    const std::tm* tm = std::localtime(&t);
    if (tm == nullptr || std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", tm) == 0) return "0000/00/00 00:00:00";
    return buf;
}

// Lines come in bursts within one second: each thread keeps the text of the
// last second it formatted.
std::string localTimestampNow() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        text = localTimestamp(now);
        second = now;
    }
    return text;
}

void setSink(Sink sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.discard = !sink;
    s.sink = std::move(sink);
}

void resetSink() { setSink(writeStderr); }

void setCopy(Sink copy) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.copy = std::move(copy);
}

void print(std::string_view message) {
    std::string line = localTimestampNow();
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.discard) s.sink(line);
    if (s.copy) s.copy(line);
}

void fatal(std::string_view message) {
    print(message);
    std::exit(1);
}

}  // namespace zjo::log
