#include "turn/engine/diag.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/log.hpp"

namespace zjo::turn::diag {
namespace {

void writeStderr(std::string_view lines) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

// Lines are counted as posted when written (queued or dropped) and as
// delivered once the writer has handed them, or the notice of their drop,
// to the sink; flush waits for the second to reach the first.
struct State {
    std::atomic<int> level{static_cast<int>(Level::Error)};
    std::mutex mutex;
    std::condition_variable queuedSome;
    std::condition_variable deliveredSome;
    std::string queued;  // whole lines, at most kQueueBytes
    std::uint64_t dropped = 0;
    std::uint64_t posted = 0;
    std::uint64_t delivered = 0;
    bool writing = false;  // the writer's thread runs

    std::mutex sinkMutex;  // held while the sink runs
    Sink sink = writeStderr;
};

// Never destroyed: the writer may still be blocked in the sink while the
// process ends.
State& state() {
    static State* s = new State;
    return *s;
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

std::string line(Level level, std::string_view message) {
    std::string l(prefix(level));
    l += log::localTimestampNow();
    l.push_back(' ');
    l.append(message);
    if (l.back() != '\n') l.push_back('\n');
    return l;
}

void writer(State& s) {
    std::string batch;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.queuedSome.wait(lock, [&] { return !s.queued.empty() || s.dropped > 0; });
        // The queue keeps the room of the previous batch.
        batch.swap(s.queued);
        const std::uint64_t taken = s.posted;
        const std::uint64_t dropped = std::exchange(s.dropped, 0);
        lock.unlock();
        // The lines in the batch came before the queue filled up.
        if (dropped > 0)
            batch += line(Level::Error, std::to_string(dropped) +
                                            " diagnostic lines dropped: standard error did not keep up");
        {
            std::lock_guard sinkLock(s.sinkMutex);
            if (s.sink) s.sink(batch);
        }
        batch.clear();
        lock.lock();
        s.delivered = taken;
        s.deliveredSome.notify_all();
    }
}

// Lines of an orderly end (exit, or a return from main) still go out.
void flushAtExit() { (void)flush(); }

}  // namespace

bool enabled(Level level) { return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view message) {
    if (!enabled(level)) return;
    std::string l = line(level, message);
    auto& s = state();
    bool idle = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.writing) {
            s.writing = true;
            std::atexit(flushAtExit);
            std::thread([&s] { writer(s); }).detach();
        }
        idle = s.queued.empty() && s.dropped == 0;
        ++s.posted;
        if (s.queued.size() + l.size() > kQueueBytes) {
            ++s.dropped;
        } else {
            s.queued += l;
        }
    }
    if (idle) s.queuedSome.notify_one();
}

bool flush(std::chrono::milliseconds patience) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    const std::uint64_t target = s.posted;
    while (s.delivered < target) {
        const std::uint64_t before = s.delivered;
        if (!s.deliveredSome.wait_for(lock, patience, [&] { return s.delivered >= target; }) &&
            s.delivered == before)
            return false;
    }
    return true;
}

void setSink(Sink sink) {
    auto& s = state();
    (void)flush();
    std::lock_guard lock(s.sinkMutex);
    s.sink = std::move(sink);
}

void setLevel(Level level) { state().level.store(static_cast<int>(level)); }

void reset() {
    setSink(writeStderr);
    setLevel(Level::Error);
}

Level levelNamed(std::string_view name) {
    if (name == "trace") return Level::Trace;
    if (name == "debug") return Level::Debug;
    if (name == "info") return Level::Info;
    if (name == "warn") return Level::Warn;
    return Level::Error;
}

}  // namespace zjo::turn::diag
