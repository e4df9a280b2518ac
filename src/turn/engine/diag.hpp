// The engine's own diagnostic lines, apart from the program's log:
// "turn ERROR: 2026/12/21 09:04:51 message". A channel carries them to its
// output; the engine writes to the channel it is handed and shows what the
// channel's level lets through (errors unless told otherwise).
//
// Lines are written by a thread of the channel's own from a bounded queue,
// so that a slow or stopped reader of the output never holds up the thread
// that reports: a line that finds the queue full is counted and dropped, and
// one line saying how many were dropped follows once the writer catches up.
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

#include "common/error.hpp"
#include "common/log_file.hpp"

namespace zjo::turn::diag {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// Bytes of whole lines the queue holds for the writer.
inline constexpr std::size_t kQueueBytes = 1 << 20;

// The output: one or more whole lines per call, from the writer's thread.
using Sink = std::function<void(std::string_view lines)>;

// Writes the lines to standard error and flushes it.
void writeStandardError(std::string_view lines);

class Channel {
public:
    // An empty sink shows nothing at any level.
    explicit Channel(Sink sink, Level level = Level::Error);
    // Waits (as flush does) for the lines queued; the sink is not called after.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool enabled(Level level) const;
    // Queues one line; never waits for the output.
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
    // that says why the file cannot be written goes to the sink.
    void copyTo(std::shared_ptr<log::RotatingFile> file);
    // Queues a whole line (its own prefix and line break) for the file only:
    // one that was already written to its own output. Nothing without a file.
    void copy(std::string_view wholeLine);

    // Standard error, for the whole process: never destroyed, and what is
    // queued goes out when the process ends in order (exit, or a return
    // from main).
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

// Every line of standard error goes to the file at PATH (rotated by the
// limits) as well: those of Channel::standardError(), and the program's
// log (log::print) whatever its sink. For the whole process, once; "log
// file PATH: why" when the file cannot be opened, and nothing changes.
Status copyStandardErrorTo(const std::string& path, log::FileLimits limits = {});
// Ends the copy once what is queued has reached the file, which is closed.
void stopCopyingStandardError();

// The level of its name (error, warn, info, debug or trace, in any case;
// "warning" too); any other name is the error level.
Level levelNamed(std::string_view name);
// The same, or nothing for a name that is none of them.
std::optional<Level> levelOf(std::string_view name);
// The level's name as levelOf reads it: "error", "warn", ...
std::string_view nameOf(Level level);

}  // namespace zjo::turn::diag
