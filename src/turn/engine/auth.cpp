#include "turn/engine/auth.hpp"

#include "common/endian.hpp"
#include "common/quote.hpp"
#include "crypto/crypto.hpp"

namespace zjo::turn {
namespace {

std::string_view text(std::span<const std::uint8_t> v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

std::vector<std::uint8_t> challenge(const MessageView& request, const AuthSettings& s, StunError code,
                                    std::int64_t nowMs) {
    MessageBuilder b(request.method(), Class::ErrorResponse, request.transactionId());
    b.addErrorCode(code).addText(Attr::Nonce, issueNonce(s.nonceKey, nowMs)).addText(Attr::Realm, s.realm);
    return std::move(b).take();
}

AuthOutcome refuse(const MessageView& request, AuthFailure failure, std::string cause) {
    AuthOutcome o;
    o.failure = failure;
    o.answer = errorResponse(request, StunError::BadRequest);
    o.cause = std::move(cause);
    return o;
}

}  // namespace

std::string issueNonce(const NonceKey& key, std::int64_t nowMs) {
    std::array<std::uint8_t, 40> raw{};
    store64(raw, 0, static_cast<std::uint64_t>(nowMs));
    const auto mac = crypto::hmacSha256(key, std::span<const std::uint8_t>(raw.data(), 8));
    std::copy(mac.begin(), mac.end(), raw.begin() + 8);
    return crypto::hex(raw);
}

bool validNonce(const NonceKey& key, std::string_view nonce, std::int64_t nowMs) {
    const auto raw = crypto::fromHex(nonce);
    if (!raw || raw->size() != 40) return false;
    const auto issued = static_cast<std::int64_t>(load64(*raw, 0));
    // Compared without overflow: a time in the future passes, one more than an hour old does not.
    if (nowMs > issued && static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(issued) >
                              static_cast<std::uint64_t>(kNonceLifetimeMs))
        return false;
    const auto mac = crypto::hmacSha256(key, std::span<const std::uint8_t>(raw->data(), 8));
    return crypto::constantTimeEqual(mac, std::span<const std::uint8_t>(*raw).subspan(8));
}

std::vector<std::uint8_t> errorResponse(const MessageView& request, StunError code) {
    MessageBuilder b(request.method(), Class::ErrorResponse, request.transactionId());
    b.addErrorCode(code);
    return std::move(b).take();
}

AuthOutcome authenticate(const MessageView& request, const AuthSettings& settings, const TransportAddress& client,
                         std::int64_t nowMs) {
    AuthOutcome o;
    if (!request.find(Attr::MessageIntegrity)) {
        o.answer = challenge(request, settings, StunError::Unauthorized, nowMs);
        return o;
    }
    const auto nonce = request.find(Attr::Nonce);
    if (!nonce) return refuse(request, AuthFailure::MissingAttribute, "attribute not found");
    if (!validNonce(settings.nonceKey, text(nonce->value), nowMs)) {
        o.answer = challenge(request, settings, StunError::StaleNonce, nowMs);
        o.failure = AuthFailure::StaleNonce;
        return o;
    }
    const auto realm = request.find(Attr::Realm);
    if (!realm) return refuse(request, AuthFailure::MissingAttribute, "attribute not found");
    const auto username = request.find(Attr::Username);
    if (!username) return refuse(request, AuthFailure::MissingAttribute, "attribute not found");
    const auto key = settings.check(text(username->value), text(realm->value), client, nowMs);
    // The username is the client's own text: quoted, so that it cannot break
    // the line or put control sequences on the operator's console.
    if (!key) return refuse(request, AuthFailure::BadUsername, "no such user exists " + quote(text(username->value)));
    o.key = *key;
    if (!checkMessageIntegrity(request, o.key)) {
        // The previous secret only once the current one failed: a computer
        // that already has the new secret costs nothing more.
        const auto older = settings.previous
                               ? settings.previous(text(username->value), text(realm->value), client, nowMs)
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
