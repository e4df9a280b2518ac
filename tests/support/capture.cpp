#include "support/capture.hpp"

#include <cctype>
#include <optional>
#include <thread>

#include "common/log.hpp"

namespace zjo::test {
namespace {

// "2026/12/21 09:04:51 " at `at`.
bool stampAt(std::string_view s, std::size_t at) {
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (s.size() < at + kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = s[at + i];
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
    }
    return true;
}

// The message of a whole line that starts with the date and time at `at`.
std::optional<std::string> messageAt(std::string_view line, std::size_t at) {
    // The stamp takes 20 characters and the line break one, hence 20 and 21. The stamp ends in a
    // space, so a line that also ends in a break has at least 21 characters from `at` and the
    // length can't wrap.
    if (!stampAt(line, at) || line.empty() || line.back() != '\n') return std::nullopt;
    return std::string(line.substr(at + 20, line.size() - at - 21));
}

}  // namespace

DiagCapture::DiagCapture(log::Level shown) : store_(std::make_shared<Store>()) {
    channel_ = std::make_shared<log::Channel>(
        [store = store_](std::string_view lines) {
            std::lock_guard lock(store->mutex);
            while (!lines.empty()) {
                const std::size_t end = lines.find('\n');
                const std::size_t n = end == std::string_view::npos ? lines.size() : end + 1;
                store->raw.emplace_back(lines.substr(0, n));
                lines.remove_prefix(n);
            }
        },
        shown);
}

std::vector<std::string> DiagCapture::raw() const {
    (void)channel_->flush();
    // Locked only after the flush: the sink takes this mutex too, so a flush waiting for it would
    // deadlock.
    std::lock_guard lock(store_->mutex);
    return store_->raw;
}

std::vector<DiagCapture::Line> DiagCapture::lines() const {
    std::vector<Line> out;
    // "turn ERROR: 2026/12/21 09:04:51 message\n"
    for (const auto& r : raw()) {
        const std::string_view v(r);
        const std::size_t colon = v.find(": ");
        std::optional<std::string> message;
        if (v.starts_with("turn ") && colon != std::string_view::npos) message = messageAt(v, colon + 2);
        if (message) {
            // In "turn ERROR: 2026/..." the colon is at 10, so the level is 5 characters from 5
            // and the stamp starts at 12.
            out.push_back({std::string(v.substr(5, colon - 5)), std::move(*message)});
        } else {
            out.push_back({"MALFORMED", r});
        }
    }
    return out;
}

std::vector<std::string> DiagCapture::messages(std::string_view level) const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.level == level) out.push_back(std::move(l.message));
    return out;
}

bool DiagCapture::contains(std::string_view message, std::string_view level) const {
    for (const auto& m : messages(level))
        if (m == message) return true;
    return false;
}

bool DiagCapture::waitFor(std::string_view part, std::chrono::milliseconds timeout, std::string_view level) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& m : messages(level))
            if (m.find(part) != std::string::npos) return true;
        // Tested after a scan, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Flushes first, so lines already queued are dropped too.
void DiagCapture::clear() {
    (void)channel_->flush();
    std::lock_guard lock(store_->mutex);
    store_->raw.clear();
}

LogCapture::LogCapture() {
    log::setSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        raw_.emplace_back(line);
    });
}

// The sink refers to this object, so it must go before the members do.
LogCapture::~LogCapture() { log::resetSink(); }

std::vector<std::string> LogCapture::raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& r : raw()) {
        auto message = messageAt(r, 0);
        out.push_back(message ? std::move(*message) : "MALFORMED " + r);
    }
    return out;
}

}  // namespace zjo::test
