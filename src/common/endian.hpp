// Big-endian loads and stores over byte spans; callers check bounds first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zjo {

// n rounded up to a multiple of 4: the padding of STUN attributes and ChannelData.
constexpr std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

inline std::uint16_t load16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t load32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}
inline std::uint64_t load64(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint64_t{load32(b, at)} << 32) | load32(b, at + 4);
}
inline void store16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    store16(b, at, static_cast<std::uint16_t>(v >> 16));
    store16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline void store64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
    store32(b, at, static_cast<std::uint32_t>(v >> 32));
    store32(b, at + 4, static_cast<std::uint32_t>(v));
}

}  // namespace zjo
