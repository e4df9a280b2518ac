// The digests and the random source over OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.hpp"

namespace zjo::crypto {
namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "crypto: %s failed\n", what);
    std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, Bytes key, Bytes data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // HMAC() fails when key and data are both null pointers, as empty spans may be.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
    const std::uint8_t* d = data.empty() ? &kEmpty : data.data();
    if (key.size() > INT_MAX || HMAC(md, k, static_cast<int>(key.size()), d, data.size(), out.data(), &len) == nullptr ||
        len != N)
        die("HMAC");
    return out;
}

}  // namespace

Sha1Digest hmacSha1(Bytes key, Bytes data) { return hmac<20>(EVP_sha1(), key, data); }

Sha256Digest hmacSha256(Bytes key, Bytes data) { return hmac<32>(EVP_sha256(), key, data); }

Md5Digest md5(Bytes data) {
    Md5Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size())
        die("MD5");
    return out;
}

Status randomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return fail("secure random source failed");
        out = out.subspan(n);
    }
    return {};
}

}  // namespace zjo::crypto
