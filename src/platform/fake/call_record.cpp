#include "platform/fake/call_record.hpp"

namespace zjo::platform {

std::optional<Error> CallRecord::enter(const std::string& method, const std::string& detail) {
    calls_.push_back(detail.empty() ? method : method + " " + detail);
    ++counted_;
    if (failNth_ && *failNth_ == counted_) {
        calls_.back() += " !failed";
        return Error(method + " failed", failureCode_);
    }
    if (auto it = failing_.find(method); it != failing_.end()) {
        calls_.back() += " !failed";
        return it->second ? *it->second : Error(method + " failed", failureCode_);
    }
    return std::nullopt;
}

std::uintptr_t CallRecord::open(const std::string& prefix, const std::string& target) {
    const std::uintptr_t h = next_++;
    handles_[h] = {prefix + std::to_string(h), target};
    calls_.back() += " -> " + handles_[h].label;
    return h;
}

std::optional<CallRecord::Handle> CallRecord::close(const std::string& method, std::uintptr_t h) {
    calls_.push_back(method + " " + label(h));
    auto it = handles_.find(h);
    if (it == handles_.end()) return std::nullopt;
    Handle closed = std::move(it->second);
    handles_.erase(it);
    return closed;
}

std::string CallRecord::label(std::uintptr_t h) const {
    if (auto f = fixed_.find(h); f != fixed_.end()) return f->second;
    auto it = handles_.find(h);
    return it == handles_.end() ? "bad" + std::to_string(h) : it->second.label;
}

std::string CallRecord::target(std::uintptr_t h) const {
    auto it = handles_.find(h);
    return it == handles_.end() ? std::string() : it->second.target;
}

std::set<std::string> CallRecord::openLabels() const {
    std::set<std::string> out;
    for (const auto& [h, info] : handles_) out.insert(info.label);
    return out;
}

}  // namespace zjo::platform
