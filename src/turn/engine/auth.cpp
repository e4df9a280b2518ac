#include "turn/engine/auth.hpp"

#include "common/endian.hpp"
#include "common/quote.hpp"
#include "crypto/crypto.hpp"

namespace zjo::turn {
namespace {

// Borrows the attribute's bytes without copying; the result is not null-terminated.
std::string_view text(std::span<const std::uint8_t> v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

std::vector<std::uint8_t> challenge(const MessageView& request, const AuthSettings& s, StunError code,
                                    const NonceScope& client, std::int64_t nowMs) {
    MessageBuilder b(request.method(), Class::ErrorResponse, request.transactionId());
    b.addErrorCode(code).addText(Attr::Nonce, issueNonce(s.nonceKey, nowMs, client)).addText(Attr::Realm, s.realm);
    return std::move(b).take();
}

// The cause stays in the outcome; the client gets a bare 400.
AuthOutcome refuse(const MessageView& request, AuthFailure failure, std::string cause) {
    AuthOutcome o;
    o.failure = failure;
    o.answer = errorResponse(request, StunError::BadRequest);
    o.cause = std::move(cause);
    return o;
}

// What the MAC covers: the issue time, then the scope. The address length
// keeps an IPv4 scope apart from an IPv6 one that begins with its bytes.
constexpr std::size_t kScopedSize = 8 + 1 + 1 + 16 + 2;
using Scoped = std::array<std::uint8_t, kScopedSize>;

std::span<const std::uint8_t> scoped(Scoped& out, std::uint64_t issued, const NonceScope& scope) {
    store64(out, 0, issued);
    out[8] = scope.transport == ClientTransport::Tcp ? 6 : 17;  // the IP protocol numbers
    const IpAddress ip = scope.client.ip.canonical();
    const auto bytes = ip.bytes();
    out[9] = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + 10);
    store16(out, 10 + bytes.size(), scope.client.port);
    return std::span<const std::uint8_t>(out).first(10 + bytes.size() + 2);
}

}  // namespace

std::string issueNonce(const NonceKey& key, std::int64_t nowMs, const NonceScope& to) {
    std::array<std::uint8_t, 40> raw{};
    Scoped in{};
    const auto mac = crypto::hmacSha256(key, scoped(in, static_cast<std::uint64_t>(nowMs), to));
    store64(raw, 0, static_cast<std::uint64_t>(nowMs));
    std::copy(mac.begin(), mac.end(), raw.begin() + 8);
    return crypto::hex(raw);
}

bool validNonce(const NonceKey& key, std::string_view nonce, std::int64_t nowMs, const NonceScope& from) {
    const auto raw = crypto::fromHex(nonce);
    if (!raw || raw->size() != 40) return false;
    const auto issued = static_cast<std::int64_t>(load64(*raw, 0));
    // Compared without overflow: a time in the future passes, one more than an hour old does not.
    if (nowMs > issued && static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(issued) >
                              static_cast<std::uint64_t>(kNonceLifetimeMs))
        return false;
    Scoped in{};
    const auto mac = crypto::hmacSha256(key, scoped(in, load64(*raw, 0), from));
    return crypto::constantTimeEqual(mac, std::span<const std::uint8_t>(*raw).subspan(8));
}

std::vector<std::uint8_t> errorResponse(const MessageView& request, StunError code) {
    MessageBuilder b(request.method(), Class::ErrorResponse, request.transactionId());
    b.addErrorCode(code);
    return std::move(b).take();
}

AuthOutcome authenticate(const MessageView& request, const AuthSettings& settings, const NonceScope& client,
                         std::int64_t nowMs) {
    AuthOutcome o;
    if (!request.find(Attr::MessageIntegrity)) {
        o.answer = challenge(request, settings, StunError::Unauthorized, client, nowMs);
        return o;
    }
    const auto nonce = request.find(Attr::Nonce);
    if (!nonce) return refuse(request, AuthFailure::MissingAttribute, "attribute not found");
    if (!validNonce(settings.nonceKey, text(nonce->value), nowMs, client)) {
        o.answer = challenge(request, settings, StunError::StaleNonce, client, nowMs);
        o.failure = AuthFailure::StaleNonce;
        return o;
    }
    const auto realm = request.find(Attr::Realm);
    if (!realm) return refuse(request, AuthFailure::MissingAttribute, "attribute not found");
    const auto username = request.find(Attr::Username);
    if (!username) return refuse(request, AuthFailure::MissingAttribute, "attribute not found");
    const auto key = settings.check(text(username->value), text(realm->value), client.client, nowMs);
    // The username is the client's own text: quoted, so that it cannot break
    // the line or put control sequences on the operator's console.
    if (!key) return refuse(request, AuthFailure::BadUsername, "no such user exists " + quote(text(username->value)));
    o.key = *key;
    if (!checkMessageIntegrity(request, o.key)) {
        // The previous secret only once the current one failed: a computer
        // that already has the new secret costs nothing more.
        const auto older = settings.previous
                               ? settings.previous(text(username->value), text(realm->value), client.client, nowMs)
                               : std::nullopt;
        if (!older || !checkMessageIntegrity(request, *older))
            return refuse(request, AuthFailure::BadIntegrity, "integrity check failed");
        o.key = *older;
        o.previousSecret = true;
    }
    o.carryOut = true;
    return o;
}

}  // namespace zjo::turn
