// Authentication of requests with the long-term credential mechanism
// (RFC 8489 §9.2) and self-validating nonces: the relay keeps no state per
// nonce, per user or per client. A nonce is good only for the transport
// address it was issued to, so a request signed with it but sent from a
// forged source is challenged, not carried out.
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

// The transport clients reach an entrance with.
enum class ClientTransport : std::uint8_t { Udp, Tcp };

// Whom a nonce is issued to: the client's transport and transport address
// (its IP address in its IPv4 view where it has one, and its port).
struct NonceScope {
    ClientTransport transport = ClientTransport::Udp;
    TransportAddress client;
};

// 80 lower-case hexadecimal digits: the issue time in milliseconds (8 bytes,
// big-endian) and HMAC-SHA256 under the nonce key of those 8 bytes followed
// by the scope (transport, address length, address, port).
std::string issueNonce(const NonceKey& key, std::int64_t nowMs, const NonceScope& to);
// Either case; stale after one hour; issued to this scope; the MAC compared
// in constant time.
bool validNonce(const NonceKey& key, std::string_view nonce, std::int64_t nowMs, const NonceScope& from);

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

// A challenge carries a nonce for `client`; a nonce of another scope draws 438.
AuthOutcome authenticate(const MessageView& request, const AuthSettings& settings, const NonceScope& client,
                         std::int64_t nowMs);

// An error response of the request's method with ERROR-CODE alone.
std::vector<std::uint8_t> errorResponse(const MessageView& request, StunError code);

}  // namespace zjo::turn
