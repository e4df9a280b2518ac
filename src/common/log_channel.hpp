// A channel carries lines to an output: "turn ERROR: 2026/12/21 09:04:51
// message" for the relay's diagnostic lines, or the date and time first for
// a channel without a scope (the program's log). It shows what its level
// lets through (errors unless told otherwise).
//
// A queued channel (the diagnostic lines) writes from a thread of its own
// and a bounded queue, so that a slow or stopped reader of the output never
// holds up the thread that reports: a line that finds the queue full is
// counted and dropped, and one line saying how many were dropped follows
// once the writer catches up. A direct channel (the program's log) hands
// each line to its output in the caller's thread before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/log_file.hpp"

namespace zjo::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// Bytes of whole lines the queue holds for the writer.
inline constexpr std::size_t kQueueBytes = 1 << 20;

// The output: one or more whole lines per call (one for a direct channel),
// from the writer's thread (the caller's for a direct channel).
using Sink = std::function<void(std::string_view lines)>;

// Writes the lines to standard error and flushes it.
void writeStandardError(std::string_view lines);

enum class Delivery { Queued, Direct };

class Channel {
public:
    // An empty sink shows nothing at any level. Lines begin with the scope
    // and the level ("turn ERROR: "); with an empty scope, with the date.
    explicit Channel(Sink sink, Level level = Level::Error, std::string_view scope = "turn",
                     Delivery delivery = Delivery::Queued);
    // Waits (as flush does) for the lines queued; the sink is not called after.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool enabled(Level level) const;
    // Queues one line; never waits for the output (a direct channel writes it).
    void write(Level level, std::string_view message);
    void error(std::string_view m) { write(Level::Error, m); }
    // The line is built only when it is shown and the queue has room for
    // it: some callers sit on paths a peer can drive once per frame, and a
    // line the queue would drop is only counted.
    template <class MakeLine>
        requires std::is_invocable_r_v<std::string, MakeLine&>
    void write(Level level, MakeLine&& makeLine) {
        if (!enabled(level) || droppedUnbuilt()) return;
        write(level, makeLine());
    }
    template <class MakeLine>
        requires std::is_invocable_r_v<std::string, MakeLine&>
    void error(MakeLine&& makeLine) {
        write(Level::Error, std::forward<MakeLine>(makeLine));
    }
    template <class MakeLine>
        requires std::is_invocable_r_v<std::string, MakeLine&>
    void info(MakeLine&& makeLine) {
        write(Level::Info, std::forward<MakeLine>(makeLine));
    }

    // Waits until every line queued before the call has reached the output.
    // Gives up, returning false, once the output has taken nothing for
    // `patience` (a reader of standard error that stopped reading).
    bool flush(std::chrono::milliseconds patience = std::chrono::seconds(1)) const;

    // The lowest level shown.
    void setLevel(Level level);

    // Every line the channel shows from now on goes to the file as well,
    // written by the channel's writer after the sink has its batch; a line
    // that says why the file cannot be written goes to the sink. Queued
    // channels only.
    void copyTo(std::shared_ptr<RotatingFile> file);
    // Queues whole lines (their own prefix and line break) for the file
    // only: lines that were already written to their own output. Nothing
    // without a file.
    void copy(std::string_view wholeLines);

    // The diagnostic lines on standard error, for the whole process: never
    // destroyed, and what is queued goes out when the process ends in order
    // (exit, or a return from main).
    static const std::shared_ptr<Channel>& standardError();
    // Shows nothing: for engines that were handed no channel.
    static const std::shared_ptr<Channel>& quiet();

private:
    void startWriter();  // under the state's lock
    // While the queue is full: counts one more line dropped, without a lock.
    bool droppedUnbuilt();

    struct State;
    std::shared_ptr<State> state_;
};

// The level of its name (error, warn, info, debug or trace, in any case;
// "warning" too); any other name is the error level.
Level levelNamed(std::string_view name);
// The same, or nothing for a name that is none of them.
std::optional<Level> levelOf(std::string_view name);
// The level's name as levelOf reads it: "error", "warn", ...
std::string_view nameOf(Level level);

}  // namespace zjo::log
