/*
 * Keeps two limits: how fast one source address gets answers, and how many allocations a username
 * holds. The first stores one time per hash slot, so its memory is fixed and sources that share a
 * slot share a budget. The second counts names in separately locked stripes and hands out a Hold
 * that gives its place back on release, so the quota must outlive its Holds.
 */
#include "turn/engine/limits.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace zjo::turn {

AnswerBudget::AnswerBudget(std::uint32_t perSecond, std::uint32_t burst, std::uint64_t hashKey)
    : hashKey_(hashKey) {
    // Leaves fullAt_ empty, which take() reads as no limit.
    if (perSecond == 0) return;
    // A rate of 10 with a burst of 5 gives an interval of 100000 µs and a tolerance of 400000 µs.
    // The cap keeps the interval at 1 or more.
    intervalUs_ = 1'000'000 / std::min<std::uint32_t>(perSecond, 1'000'000);
    toleranceUs_ = intervalUs_ * (std::max<std::uint32_t>(burst, 1) - 1);
    fullAt_.assign(kSlots, std::numeric_limits<std::int64_t>::min());
}

std::size_t AnswerBudget::slotOf(const IpAddress& source) const {
    // Multiplicative hashing of the keyed address hash: the top bits.
    const std::uint64_t h = (static_cast<std::uint64_t>(IpAddressHash{}(source.canonical())) ^ hashKey_) *
                            0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - kSlotBits));
}

bool AnswerBudget::take(const IpAddress& source, std::int64_t nowMs) {
    if (fullAt_.empty()) return true;
    const std::int64_t now = nowMs * 1000;
    std::int64_t& full = fullAt_[slotOf(source)];
    const std::int64_t from = std::max(full, now);
    // With those numbers, five takes at once move the slot to 500000 µs ahead. The sixth is
    // refused, and 100 ms later one passes again. A refusal leaves the slot unchanged.
    if (from - now > toleranceUs_) return false;
    full = from + intervalUs_;
    return true;
}

AllocationQuota::Hold& AllocationQuota::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // Gives back the place already held, which would otherwise stay counted for good.
        release();
        quota_ = other.quota_;
        username_ = std::move(other.username_);
        other.quota_ = nullptr;
    }
    return *this;
}

void AllocationQuota::Hold::release() {
    if (quota_ == nullptr) return;
    quota_->release(username_);
    quota_ = nullptr;
}

AllocationQuota::Stripe& AllocationQuota::stripeOf(std::string_view username) const {
    return stripes_[std::hash<std::string_view>{}(username) % stripes_.size()];
}

std::optional<AllocationQuota::Hold> AllocationQuota::acquire(std::string_view username) {
    std::string name(username);
    Stripe& s = stripeOf(name);
    {
        std::lock_guard guard(s.lock);
        auto& n = s.held[name];
        // A limit of 0 counts without refusing. A refusal needs a count of at least 1, so it
        // leaves no empty entry behind.
        if (limit_ != 0 && n >= limit_) return std::nullopt;
        ++n;
    }
    return Hold(this, std::move(name));
}

void AllocationQuota::release(const std::string& username) {
    Stripe& s = stripeOf(username);
    std::lock_guard guard(s.lock);
    const auto it = s.held.find(username);
    if (it == s.held.end()) return;
    // Removing names at zero keeps the map to users who hold something.
    if (--it->second == 0) s.held.erase(it);
}

std::uint32_t AllocationQuota::held(std::string_view username) const {
    const std::string name(username);
    Stripe& s = stripeOf(name);
    std::lock_guard guard(s.lock);
    const auto it = s.held.find(name);
    return it == s.held.end() ? 0 : it->second;
}

}  // namespace zjo::turn
