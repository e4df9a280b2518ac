/*
 * Serves random bytes from a pool, wiping what it hands out; requests larger than the pool bypass
 * it.
 */
#include "turn/net/pooled_random.hpp"

#include <cstring>

#include "crypto/crypto.hpp"

namespace zjo::turn::net {

Status PooledRandom::fill(std::span<std::uint8_t> out) {
    if (out.size() > pool_.size()) return crypto::randomBytes(out);
    // With 4090 bytes used, a request for 12 finds 6 left and refills everything.
    if (pool_.size() - used_ < out.size()) {
        ZJO_TRY(crypto::randomBytes(pool_));
        used_ = 0;
    }
    std::memcpy(out.data(), pool_.data() + used_, out.size());
    // Bytes handed out are not kept.
    std::memset(pool_.data() + used_, 0, out.size());
    used_ += out.size();
    return {};
}

}  // namespace zjo::turn::net
