#include "common/log.hpp"

#include <cstdlib>
#include <mutex>

namespace zjo::log {
namespace {

// The program log's outputs, which the channel's sink hands each line to.
struct Outputs {
    std::mutex mutex;
    Sink sink = writeStandardError;
    Sink copy;
};

Outputs& outputs() {
    static Outputs o;
    return o;
}

// Never destroyed, as the diagnostic channel: lines may still be printed
// while the process ends.
Channel& program() {
    static Channel* const c = new Channel(
        [](std::string_view line) {
            auto& o = outputs();
            std::lock_guard lock(o.mutex);
            if (o.sink) o.sink(line);
            if (o.copy) o.copy(line);
        },
        Level::Error, "", Delivery::Direct);
    return *c;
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
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    o.sink = std::move(sink);
}

void resetSink() { setSink(writeStandardError); }

void setCopy(Sink copy) {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    o.copy = std::move(copy);
}

void print(std::string_view message) { program().error(message); }

void fatal(std::string_view message) {
    print(message);
    std::exit(1);
}

Status copyStandardErrorTo(const std::string& path, FileLimits limits) {
    ZJO_TRY_ASSIGN(auto file, RotatingFile::open(path, limits));
    const auto& channel = Channel::standardError();
    channel->copyTo(std::move(file));
    setCopy([](std::string_view line) { Channel::standardError()->copy(line); });
    return {};
}

void stopCopyingStandardError() {
    setCopy({});
    const auto& channel = Channel::standardError();
    (void)channel->flush();
    channel->copyTo(nullptr);
}

}  // namespace zjo::log
