// Time-limited credentials derived from the shared secret: the username
// carries its own expiry ("<unix seconds>[:anything]"), the password is
// Base64(HMAC-SHA1(secret, username)), the key MD5(username:realm:password).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/log_channel.hpp"
#include "turn/engine/auth.hpp"

namespace zjo::relay {

// The expiry field (before the first ":"): an optional sign and decimal
// digits that fit a signed 64-bit integer; nothing else.
std::optional<std::int64_t> parseExpiry(std::string_view username);

std::string password(std::string_view secret, std::string_view username);
turn::Key longTermKey(std::string_view username, std::string_view realm, std::string_view password);

// The engine's credential check over the secret; a username is refused once
// the time the engine gives is past its expiry. Refusals (and, at the trace
// level, every check) are told on the channel.
turn::CredentialCheck credentialCheck(std::string secret, std::shared_ptr<log::Channel> diagnostics);

// The same check over the secret the relay had before (the engine's
// AuthSettings::previous). It tells nothing: it is asked only after the
// current secret's check has judged the username and told what it found.
turn::CredentialCheck previousSecretCheck(std::string previous);

}  // namespace zjo::relay
