#include "support/capture.hpp"

#include <regex>
#include <thread>

#include "common/log.hpp"

namespace zjo::test {
namespace {

// "turn ERROR: 2026/12/21 09:04:51 message\n"
const std::regex kDiagLine(R"(^turn ([A-Z]+): \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([\s\S]*)\n$)");
// "2026/12/21 09:04:51 message\n"
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([\s\S]*)\n$)");

}  // namespace

DiagCapture::DiagCapture(turn::diag::Level shown) {
    turn::diag::setSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        raw_.emplace_back(line);
    });
    turn::diag::setLevel(shown);
}

DiagCapture::~DiagCapture() { turn::diag::reset(); }

std::vector<std::string> DiagCapture::raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

std::vector<DiagCapture::Line> DiagCapture::lines() const {
    std::vector<Line> out;
    for (const auto& r : raw()) {
        std::smatch m;
        if (std::regex_match(r, m, kDiagLine)) {
            out.push_back({m[1].str(), m[2].str()});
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
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void DiagCapture::clear() {
    std::lock_guard lock(mutex_);
    raw_.clear();
}

LogCapture::LogCapture() {
    log::setSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        raw_.emplace_back(line);
    });
}

LogCapture::~LogCapture() { log::resetSink(); }

std::vector<std::string> LogCapture::raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& r : raw()) {
        std::smatch m;
        out.push_back(std::regex_match(r, m, kLogLine) ? m[1].str() : "MALFORMED " + r);
    }
    return out;
}

}  // namespace zjo::test
