// Captures of the engine's diagnostics (through a channel of the capture's
// own, handed to what is tested) and of the program's log (for as long as
// the capture object lives). Lines may arrive from the relay's own threads;
// reading a capture first waits for the lines queued so far.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_channel.hpp"

namespace zjo::test {

class DiagCapture {
public:
    explicit DiagCapture(log::Level shown = log::Level::Error);
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;

    // The channel to hand to engines, credential checks and relays.
    const std::shared_ptr<log::Channel>& channel() const { return channel_; }
    void setLevel(log::Level shown) { channel_->setLevel(shown); }

    struct Line {
        std::string level;    // "ERROR", "INFO", "TRACE", ...
        std::string message;  // after the date and time, without the line break
    };
    std::vector<Line> lines() const;
    // The messages of one level.
    std::vector<std::string> messages(std::string_view level = "ERROR") const;
    // The whole lines as written.
    std::vector<std::string> raw() const;
    bool contains(std::string_view message, std::string_view level = "ERROR") const;
    // Waits up to `timeout` for a message of that level to contain `part`.
    bool waitFor(std::string_view part, std::chrono::milliseconds timeout, std::string_view level = "ERROR") const;
    void clear();

private:
    // Shared with the channel's sink, which may outlive the capture.
    struct Store {
        std::mutex mutex;
        std::vector<std::string> raw;
    };
    std::shared_ptr<Store> store_;
    std::shared_ptr<log::Channel> channel_;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages after the date and time, without the line break.
    std::vector<std::string> messages() const;
    std::vector<std::string> raw() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> raw_;
};

}  // namespace zjo::test
