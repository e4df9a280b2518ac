// Authentication of requests with the long-term credential mechanism
// (RFC 8489 §9.2) and self-validating nonces: the relay keeps no state per
// nonce, per user or per client.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.hpp"
#include "turn/codec/message.hpp"
#include "turn/engine/stats.hpp"

namespace zjo::turn {

using Key = std::array<std::uint8_t, 16>;

// (username, realm, client address, Unix time in milliseconds) -> the
// long-term key, or nothing when refused.
using CredentialCheck = std::function<std::optional<Key>(std::string_view username, std::string_view realm,
                                                         const TransportAddress& client, std::int64_t nowMs)>;

inline constexpr std::size_t kNonceKeySize = 64;
using NonceKey = std::array<std::uint8_t, kNonceKeySize>;
inline constexpr std::int64_t kNonceLifetimeMs = 3600 * 1000;

// 80 lower-case hexadecimal digits: the issue time in milliseconds (8 bytes,
// big-endian) and HMAC-SHA256 of those 8 bytes under the nonce key.
std::string issueNonce(const NonceKey& key, std::int64_t nowMs);
// Either case; stale after one hour; the MAC compared in constant time.
bool validNonce(const NonceKey& key, std::string_view nonce, std::int64_t nowMs);

struct AuthSettings {
    std::string realm;
    NonceKey nonceKey{};
    CredentialCheck check;
    // The key under the secret the relay had before, while computers move to
    // the new one: asked only for a request whose MESSAGE-INTEGRITY `check`'s
    // key does not verify. Not set: there is none.
    CredentialCheck previous;
};

// What authentication decided for one request: carry it out with `key`, the
// key that verified it and so signs its answer, or send `answer` (a 401/438
// challenge, or a 400 whose diagnostic cause is in `cause`; challenges have
// no cause).
struct AuthOutcome {
    bool carryOut = false;
    Key key{};
    bool previousSecret = false;  // `key` is the previous secret's
    std::vector<std::uint8_t> answer;
    std::string cause;
    std::optional<AuthFailure> failure;  // none for the first challenge
};

AuthOutcome authenticate(const MessageView& request, const AuthSettings& settings, const TransportAddress& client,
                         std::int64_t nowMs);

// An error response of the request's method with ERROR-CODE alone.
std::vector<std::uint8_t> errorResponse(const MessageView& request, StunError code);

}  // namespace zjo::turn
