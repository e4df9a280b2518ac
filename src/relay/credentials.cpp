#include "relay/credentials.hpp"

#include <limits>

#include "common/quote.hpp"
#include "crypto/crypto.hpp"

namespace zjo::relay {

std::optional<std::int64_t> parseExpiry(std::string_view username) {
    std::string_view s = username.substr(0, username.find(':'));
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the minimum too.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Refuses the digit before v * 10 - d could overflow. Division truncates toward zero,
        // which makes the bound exact: at v = -922337203685477580 a digit 8 passes and lands on
        // kMin, while a 9 is refused.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a
        // minus sign.
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

std::string password(std::string_view secret, std::string_view username) {
    return crypto::base64(crypto::hmacSha1(crypto::bytesOf(secret), crypto::bytesOf(username)));
}

turn::Key longTermKey(std::string_view username, std::string_view realm, std::string_view pass) {
    std::string s;
    s.reserve(username.size() + realm.size() + pass.size() + 2);
    s.append(username).append(":").append(realm).append(":").append(pass);
    return crypto::md5(crypto::bytesOf(s));
}

turn::CredentialCheck credentialCheck(std::string secret, std::shared_ptr<log::Channel> diagnostics) {
    if (!diagnostics) diagnostics = log::Channel::quiet();
    return [secret = std::move(secret), diag = std::move(diagnostics)](
               std::string_view username, std::string_view realm, const TransportAddress& client,
               std::int64_t nowMs) -> std::optional<turn::Key> {
        if (diag->enabled(log::Level::Trace))
            diag->write(log::Level::Trace, "Authentication username=" + quote(username) + " realm=" + quote(realm) +
                                               " srcAddr=" + client.toString() + "\n");
        const auto expiry = parseExpiry(username);
        if (!expiry) {
            diag->error("Invalid time-windowed username " + quote(username));
            return std::nullopt;
        }
        if (*expiry < nowMs / 1000) {
            diag->error("Expired time-windowed username " + quote(username));
            return std::nullopt;
        }
        return longTermKey(username, realm, password(secret, username));
    };
}

turn::CredentialCheck previousSecretCheck(std::string previous) {
    return credentialCheck(std::move(previous), log::Channel::quiet());
}

}  // namespace zjo::relay
