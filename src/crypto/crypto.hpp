// The cryptographic primitives the relay needs, behind one small interface:
// the digests and the random source come from the platform's library
// (OpenSSL's libcrypto, or Windows CNG); the encodings are portable code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zjo::crypto {

using Bytes = std::span<const std::uint8_t>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

inline Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The digests cannot fail short of the library running out of memory; in that
// case they end the process rather than hand back a wrong value.
Sha1Digest hmacSha1(Bytes key, Bytes data);
Sha256Digest hmacSha256(Bytes key, Bytes data);
Md5Digest md5(Bytes data);

// Fills out from the system's secure random source.
Status randomBytes(std::span<std::uint8_t> out);

// RFC 4648 standard alphabet, padded with "=".
std::string base64(Bytes data);
// Lower-case hexadecimal.
std::string hex(Bytes data);
// Upper- and lower-case digits; nothing when the text is not hexadecimal of even length.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);

// Equal sizes and contents, in time that depends on the size only.
bool constantTimeEqual(Bytes a, Bytes b);

}  // namespace zjo::crypto
