// The fake Windows layer's record of its calls: every call in order with
// its detail, every handle's opening and closing, and failures on request (a
// named call, or simply the N-th call). It knows nothing of what the calls
// do; the fake holds its lock around every use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.hpp"

namespace zjo::platform {

class CallRecord {
public:
    // What a handle stands for.
    struct Handle {
        std::string label;   // "sc1", "key2", "ev3"
        std::string target;  // service name, key path, source name
    };

    // A failure asked for without an error of its own is "<method> failed"
    // with this code.
    explicit CallRecord(std::error_code failureCode) : failureCode_(failureCode) {}

    // Every call of this method fails with the error (or the default one).
    void failCall(const std::string& method, std::optional<Error> error) { failing_[method] = std::move(error); }
    // The n-th call (1-based, closes not counted) fails, whatever it is.
    void failNthCall(int n) { failNth_ = n; }

    // Records the call ("<method> <detail>") and gives the error it is to
    // fail with, marking it " !failed".
    std::optional<Error> enter(const std::string& method, const std::string& detail);
    // A new handle for the call just entered, "<prefix><n>", shown as " -> <label>".
    std::uintptr_t open(const std::string& prefix, const std::string& target);
    // Records the close, not counted; the handle it closed, or nothing for a
    // handle it never opened (or closed already).
    std::optional<Handle> close(const std::string& method, std::uintptr_t h);
    // A calls line of its own that is not a counted call (a sleep).
    void note(std::string line) { calls_.push_back(std::move(line)); }

    // A handle that is always there and never opened or closed (a
    // predefined key), shown by its own label.
    void fixed(std::uintptr_t h, std::string label) { fixed_[h] = std::move(label); }

    // The handle's label, "bad<n>" for one that is not open.
    std::string label(std::uintptr_t h) const;
    // What the handle stands for; empty for one that is not open.
    std::string target(std::uintptr_t h) const;

    const std::vector<std::string>& calls() const { return calls_; }
    std::set<std::string> openLabels() const;

private:
    std::error_code failureCode_;
    std::vector<std::string> calls_;
    int counted_ = 0;
    std::optional<int> failNth_;
    std::map<std::string, std::optional<Error>> failing_;
    std::map<std::uintptr_t, Handle> handles_;
    std::map<std::uintptr_t, std::string> fixed_;
    std::uintptr_t next_ = 1;
};

}  // namespace zjo::platform
