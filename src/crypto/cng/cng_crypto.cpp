// The digests and the random source over Windows CNG (bcrypt.dll). The
// algorithm providers are opened once per process and shared by every
// thread; a hash object is made for each digest.
#include <windows.h>
#include <bcrypt.h>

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

bool ok(NTSTATUS st) { return st >= 0; }

BCRYPT_ALG_HANDLE openProvider(const wchar_t* algorithm, ULONG flags) {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, flags))) die("BCryptOpenAlgorithmProvider");
    return h;
}

BCRYPT_ALG_HANDLE hmacSha1Provider() {
    static const BCRYPT_ALG_HANDLE h = openProvider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return h;
}
BCRYPT_ALG_HANDLE hmacSha256Provider() {
    static const BCRYPT_ALG_HANDLE h = openProvider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return h;
}
BCRYPT_ALG_HANDLE md5Provider() {
    static const BCRYPT_ALG_HANDLE h = openProvider(BCRYPT_MD5_ALGORITHM, 0);
    return h;
}

// One digest: the key (for HMAC) when the hash object is made, the data in
// pieces that fit a ULONG, then the result.
template <std::size_t N>
std::array<std::uint8_t, N> digest(BCRYPT_ALG_HANDLE alg, bool keyed, Bytes key, Bytes data) {
    if (key.size() > ULONG_MAX) die("BCryptCreateHash");
    BCRYPT_HASH_HANDLE hash = nullptr;
    // An HMAC wants a key buffer even when the key is empty; a plain digest none.
    std::uint8_t none = 0;
    auto* keyBytes = !keyed ? nullptr : key.empty() ? &none : const_cast<std::uint8_t*>(key.data());
    if (!ok(BCryptCreateHash(alg, &hash, nullptr, 0, keyBytes, static_cast<ULONG>(key.size()), 0)))
        die("BCryptCreateHash");
    while (!data.empty()) {
        const std::size_t n = data.size() > ULONG_MAX ? ULONG_MAX : data.size();
        if (!ok(BCryptHashData(hash, const_cast<std::uint8_t*>(data.data()), static_cast<ULONG>(n), 0)))
            die("BCryptHashData");
        data = data.subspan(n);
    }
    std::array<std::uint8_t, N> out{};
    if (!ok(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(N), 0))) die("BCryptFinishHash");
    BCryptDestroyHash(hash);
    return out;
}

}  // namespace

Sha1Digest hmacSha1(Bytes key, Bytes data) { return digest<20>(hmacSha1Provider(), true, key, data); }

Sha256Digest hmacSha256(Bytes key, Bytes data) { return digest<32>(hmacSha256Provider(), true, key, data); }

Md5Digest md5(Bytes data) { return digest<16>(md5Provider(), false, {}, data); }

Status randomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t n = out.size() > ULONG_MAX ? ULONG_MAX : out.size();
        if (!ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return fail("secure random source failed");
        out = out.subspan(n);
    }
    return {};
}

}  // namespace zjo::crypto
