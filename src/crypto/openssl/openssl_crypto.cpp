// The digests and the random source over OpenSSL's libcrypto. Algorithms are
// fetched once and each thread keeps its own contexts: OpenSSL's one-shot
// calls fetch the algorithm on every call, under a lock the event loops
// would otherwise contend for.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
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

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) die("fetching HMAC");
    return mac;
}

// An HMAC context bound to one digest, kept by one thread and keyed anew per call.
class HmacContext {
public:
    explicit HmacContext(const char* digest) : ctx_(EVP_MAC_CTX_new(hmacAlgorithm())) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
            OSSL_PARAM_construct_end(),
        };
        if (ctx_ == nullptr || EVP_MAC_CTX_set_params(ctx_, params) != 1) die("HMAC context");
    }
    ~HmacContext() { EVP_MAC_CTX_free(ctx_); }
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;

    template <std::size_t N>
    std::array<std::uint8_t, N> mac(Bytes key, Bytes data) {
        std::array<std::uint8_t, N> out{};
        // A null key would keep the previous call's key: an empty one is
        // passed as a valid pointer with length 0.
        static const std::uint8_t kEmpty = 0;
        const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
        std::size_t len = 0;
        if (EVP_MAC_init(ctx_, k, key.size(), nullptr) != 1 ||
            (!data.empty() && EVP_MAC_update(ctx_, data.data(), data.size()) != 1) ||
            EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1 || len != N)
            die("HMAC");
        return out;
    }

private:
    EVP_MAC_CTX* ctx_;
};

}  // namespace

Sha1Digest hmacSha1(Bytes key, Bytes data) {
    thread_local HmacContext ctx("SHA1");
    return ctx.mac<20>(key, data);
}

Sha256Digest hmacSha256(Bytes key, Bytes data) {
    thread_local HmacContext ctx("SHA256");
    return ctx.mac<32>(key, data);
}

Md5Digest md5(Bytes data) {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    struct Context {
        Context() : ctx(EVP_MD_CTX_new()) {}
        ~Context() { EVP_MD_CTX_free(ctx); }
        EVP_MD_CTX* ctx;
    };
    thread_local Context c;
    Md5Digest out{};
    unsigned int len = 0;
    if (algorithm == nullptr || c.ctx == nullptr || EVP_DigestInit_ex(c.ctx, algorithm, nullptr) != 1 ||
        (!data.empty() && EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1) ||
        EVP_DigestFinal_ex(c.ctx, out.data(), &len) != 1 || len != out.size())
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
