// The engines' random source: secure random bytes drawn from the system in
// blocks, so that a Data indication's transaction ID costs no system call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "turn/engine/engine.hpp"

namespace zjo::turn::net {

class PooledRandom final : public RandomSource {
public:
    Status fill(std::span<std::uint8_t> out) override;

private:
    std::array<std::uint8_t, 4096> pool_{};
    std::size_t used_ = sizeof(pool_);
};

}  // namespace zjo::turn::net
