// Limits on what one stranger or one credential may get from the relay: a
// budget of unauthenticated answers per source address, and a quota of
// allocations per username.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/address.hpp"

namespace zjo::turn {

// Unauthenticated answers (Binding successes, challenges, refusals of bad
// credentials) one source address may draw over UDP: a burst, then a steady
// rate. Anyone can put another's address on a datagram, so without a limit
// these answers would let the relay reflect a flood at that address.
//
// A client needs a few of them per allocation (a Binding request or two and
// one challenge), so 50 a second with a burst of 250 leaves a whole office
// behind one address far from the limit, while a flood of small requests
// draws at most 250 answers plus 50 a second.
inline constexpr std::uint32_t kAnswersPerSecond = 50;
inline constexpr std::uint32_t kAnswerBurst = 250;

// A token bucket per slot of a fixed table, the slot chosen by a keyed hash
// of the source's IP address (in its IPv4 view): no allocation per source,
// O(1) per answer, and a source cannot be given a fresh bucket by flooding
// others. Sources whose hashes meet share a bucket; the key, drawn per
// table, keeps anyone from choosing whom they meet. One thread uses a table.
class AnswerBudget {
public:
    static constexpr std::size_t kSlotBits = 12;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

    // perSecond 0: no limit.
    AnswerBudget(std::uint32_t perSecond, std::uint32_t burst, std::uint64_t hashKey);

    // Whether one more answer may go to `source` at `nowMs` (a monotonic
    // clock); a yes spends it.
    bool take(const IpAddress& source, std::int64_t nowMs);

    std::size_t slotOf(const IpAddress& source) const;

private:
    std::int64_t intervalUs_ = 0;   // between two answers at the steady rate
    std::int64_t toleranceUs_ = 0;  // how far ahead of now a bucket may run: the burst
    std::uint64_t hashKey_ = 0;
    // Per slot, the time at which its bucket is full again, in microseconds.
    std::vector<std::int64_t> fullAt_;
};

// Allocations one username may hold at once, over every engine of the relay
// (a username's allocations may live on several loops). A computer needs a
// few allocations per ICE session (one per local address and transport it
// reaches the relay with, say two addresses over UDP and TCP: four) and has
// a few sessions at once, with those of a session just ended still held
// until they are released or expire: 16 covers four sessions of four.
inline constexpr std::uint32_t kDefaultAllocationQuota = 16;

class AllocationQuota {
public:
    // limit 0: no limit.
    explicit AllocationQuota(std::uint32_t limit) : limit_(limit) {}

    // One allocation of the username held while the Hold lives.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept : quota_(other.quota_), username_(std::move(other.username_)) {
            other.quota_ = nullptr;
        }
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        void release();

    private:
        friend class AllocationQuota;
        Hold(AllocationQuota* quota, std::string username) : quota_(quota), username_(std::move(username)) {}
        AllocationQuota* quota_ = nullptr;
        std::string username_;
    };

    // A hold when the username has room for one more allocation; none at
    // its limit. The quota must outlive every hold it gave.
    std::optional<Hold> acquire(std::string_view username);
    std::uint32_t held(std::string_view username) const;
    std::uint32_t limit() const { return limit_; }

private:
    void release(const std::string& username);

    // Taken only to make or end an allocation, which opens or closes a
    // socket anyway: a lock per stripe is cheap beside it, and a map keeps
    // each username's count exact (a username's entry goes with its last
    // allocation, so the map holds no more entries than allocations).
    struct alignas(64) Stripe {
        mutable std::mutex lock;
        std::unordered_map<std::string, std::uint32_t> held;
    };
    Stripe& stripeOf(std::string_view username) const;

    std::uint32_t limit_;
    mutable std::array<Stripe, 16> stripes_;
};

}  // namespace zjo::turn
