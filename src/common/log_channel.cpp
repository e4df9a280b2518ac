#include "common/log_channel.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/log.hpp"

namespace zjo::log {

// Lines are counted as posted when written (queued or dropped) and as
// delivered once the writer has handed them, or the notice of their drop,
// to the sink; flush waits for the second to reach the first. The writer's
// thread holds the state too, so a channel may go while its writer is still
// blocked in the sink.
struct Channel::State {
    std::atomic<int> level{static_cast<int>(Level::Error)};
    // Fixed at construction.
    bool shows = false;   // there is a sink
    bool direct = false;  // the caller writes to the sink: no queue, no writer
    std::string scope;    // "turn ", or empty
    std::mutex mutex;
    std::condition_variable queuedSome;
    std::condition_variable deliveredSome;
    std::string queued;  // whole lines, at most kQueueBytes
    // The copy's lines (the channel's and those given to copy()), when there
    // is a file; at most kQueueBytes.
    std::string copyQueued;
    std::shared_ptr<RotatingFile> file;  // set once, then used by the writer only
    std::uint64_t dropped = 0;
    // Set while the queue has turned a line away and the writer has not
    // taken it since: the lines meanwhile are counted in `unbuilt`, without
    // the lock and without being built.
    std::atomic<bool> full{false};
    std::atomic<std::uint64_t> unbuilt{0};
    std::uint64_t postedUnbuilt = 0;  // of `unbuilt`, moved into `dropped` by the writer
    std::uint64_t posted = 0;
    std::uint64_t delivered = 0;
    bool writing = false;  // the writer's thread runs
    bool closing = false;  // the channel is gone: the writer ends once idle

    std::mutex sinkMutex;  // held while the sink runs
    Sink sink;
};

namespace {

std::string_view label(Level l) {
    switch (l) {
        case Level::Error: return "ERROR: ";
        case Level::Warn: return "WARNING: ";
        case Level::Info: return "INFO: ";
        case Level::Debug: return "DEBUG: ";
        case Level::Trace: return "TRACE: ";
    }
    return "ERROR: ";
}

// "turn ERROR: 2026/12/21 09:04:51 message\n", or without "turn ERROR: ".
std::string line(std::string_view scope, Level level, std::string_view message) {
    std::string l(scope);
    if (!scope.empty()) l += label(level);
    l += localTimestampNow();
    l.push_back(' ');
    l.append(message);
    if (l.back() != '\n') l.push_back('\n');
    return l;
}

template <class State>
void writer(const std::shared_ptr<State> held) {
    State& s = *held;
    std::string batch, copyBatch;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.queuedSome.wait(lock, [&] {
            return !s.queued.empty() || !s.copyQueued.empty() || s.dropped > 0 || s.unbuilt.load() > 0 ||
                   s.closing;
        });
        if (s.queued.empty() && s.copyQueued.empty() && s.dropped == 0 && s.unbuilt.load() == 0)
            return;  // closing, nothing left
        // The queues keep the room of the previous batch.
        batch.swap(s.queued);
        copyBatch.swap(s.copyQueued);
        // Lines turned away unbuilt from here on find the flag clear, or are
        // counted before the exchange below.
        s.full.store(false);
        const std::uint64_t unbuilt = s.unbuilt.exchange(0);
        s.postedUnbuilt += unbuilt;
        const auto file = s.file;
        const std::uint64_t taken = s.posted + s.postedUnbuilt;
        const std::uint64_t dropped = std::exchange(s.dropped, 0) + unbuilt;
        lock.unlock();
        // The lines in the batch came before the queue filled up.
        if (dropped > 0) {
            const std::string notice =
                line(s.scope, Level::Error, std::to_string(dropped) + " diagnostic lines dropped: standard error did not keep up");
            batch += notice;
            if (file) copyBatch += notice;
        }
        if (file && !copyBatch.empty()) {
            // Said on the channel's own output, where the file cannot be.
            if (auto r = file->write(copyBatch); !r) batch += line(s.scope, Level::Error, r.error().text);
        }
        if (!batch.empty()) {
            std::lock_guard sinkLock(s.sinkMutex);
            if (s.sink) s.sink(batch);
        }
        batch.clear();
        copyBatch.clear();
        lock.lock();
        s.delivered = taken;
        s.deliveredSome.notify_all();
    }
}

// Lines of an orderly end (exit, or a return from main) still go out.
void flushAtExit() { (void)Channel::standardError()->flush(); }

}  // namespace

void writeStandardError(std::string_view lines) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

Channel::Channel(Sink sink, Level level, std::string_view scope, Delivery delivery)
    : state_(std::make_shared<State>()) {
    state_->shows = static_cast<bool>(sink);
    state_->direct = delivery == Delivery::Direct;
    if (!scope.empty()) state_->scope = std::string(scope) + " ";
    state_->sink = std::move(sink);
    state_->level.store(static_cast<int>(level));
}

Channel::~Channel() {
    (void)flush();
    {
        std::lock_guard sinkLock(state_->sinkMutex);
        state_->sink = nullptr;
    }
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->queuedSome.notify_one();
}

bool Channel::enabled(Level level) const {
    return state_->shows && static_cast<int>(level) <= state_->level.load(std::memory_order_relaxed);
}

void Channel::write(Level level, std::string_view message) {
    if (!enabled(level)) return;
    auto& s = *state_;
    std::string l = line(s.scope, level, message);
    if (s.direct) {
        std::lock_guard sinkLock(s.sinkMutex);
        if (s.sink) s.sink(l);
        return;
    }
    bool idle = false;
    {
        std::lock_guard lock(s.mutex);
        startWriter();
        idle = s.queued.empty() && s.copyQueued.empty() && s.dropped == 0;
        ++s.posted;
        if (s.queued.size() + l.size() > kQueueBytes || (s.file && s.copyQueued.size() + l.size() > kQueueBytes)) {
            ++s.dropped;
            s.full.store(true);
        } else {
            s.queued += l;
            if (s.file) s.copyQueued += l;
        }
    }
    if (idle) s.queuedSome.notify_one();
}

void Channel::startWriter() {
    auto& s = *state_;
    if (!s.writing) {
        s.writing = true;
        std::thread([held = state_] { writer(held); }).detach();
    }
}

void Channel::copyTo(std::shared_ptr<RotatingFile> file) {
    std::lock_guard lock(state_->mutex);
    state_->file = std::move(file);
}

void Channel::copy(std::string_view wholeLines) {
    auto& s = *state_;
    bool idle = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.file) return;
        startWriter();
        idle = s.queued.empty() && s.copyQueued.empty() && s.dropped == 0;
        ++s.posted;
        if (s.copyQueued.size() + wholeLines.size() > kQueueBytes) {
            ++s.dropped;
        } else {
            s.copyQueued += wholeLines;
        }
    }
    if (idle) s.queuedSome.notify_one();
}

bool Channel::droppedUnbuilt() {
    auto& s = *state_;
    if (!s.full.load(std::memory_order_relaxed)) return false;
    s.unbuilt.fetch_add(1);
    // The writer took the queue meanwhile and may be waiting for a line:
    // it must see the count, so that the notice of the drop goes out.
    if (!s.full.load()) {
        const std::lock_guard lock(s.mutex);
        s.queuedSome.notify_one();
    }
    return true;
}

bool Channel::flush(std::chrono::milliseconds patience) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    const std::uint64_t target = s.posted + s.postedUnbuilt + s.unbuilt.load();
    while (s.delivered < target) {
        const std::uint64_t before = s.delivered;
        if (!s.deliveredSome.wait_for(lock, patience, [&] { return s.delivered >= target; }) &&
            s.delivered == before)
            return false;
    }
    return true;
}

void Channel::setLevel(Level level) { state_->level.store(static_cast<int>(level)); }

// Never destroyed: the writer may still be blocked in the sink while the
// process ends.
const std::shared_ptr<Channel>& Channel::standardError() {
    static const auto* c = [] {
        auto* p = new std::shared_ptr<Channel>(std::make_shared<Channel>(writeStandardError));
        std::atexit(flushAtExit);
        return p;
    }();
    return *c;
}

const std::shared_ptr<Channel>& Channel::quiet() {
    static const auto* c = new std::shared_ptr<Channel>(std::make_shared<Channel>(Sink{}));
    return *c;
}

std::optional<Level> levelOf(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "warning") return Level::Warn;
    for (const Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        if (lower == nameOf(l)) return l;
    return std::nullopt;
}

Level levelNamed(std::string_view name) { return levelOf(name).value_or(Level::Error); }

std::string_view nameOf(Level level) {
    switch (level) {
        case Level::Error: return "error";
        case Level::Warn: return "warn";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "error";
}

}  // namespace zjo::log
