// ChannelData (RFC 8656 §12.4): channel number and data length, 16 bits each,
// then the data; padded to 4 bytes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/endian.hpp"

namespace zjo::turn {

inline constexpr std::uint16_t kMinChannel = 0x4000;
inline constexpr std::uint16_t kMaxChannel = 0x7FFF;
inline constexpr std::size_t kChannelDataHeaderSize = 4;

inline bool isChannelNumber(std::uint32_t n) { return n >= kMinChannel && n <= kMaxChannel; }

struct ChannelDataView {
    std::uint16_t number = 0;
    std::span<const std::uint8_t> data;  // exactly the length field's bytes
};

// A message is ChannelData when it holds the 4-byte header, its first two
// bytes are a channel number, and its length fits the bytes after the header;
// bytes past the length are ignored.
std::optional<ChannelDataView> parseChannelData(std::span<const std::uint8_t> bytes);

// Header, data, and zeros up to the next multiple of 4.
inline std::size_t channelDataSize(std::size_t dataLength) {
    return kChannelDataHeaderSize + pad4(dataLength);
}
void writeChannelDataHeader(std::span<std::uint8_t> out, std::uint16_t number, std::size_t dataLength);

}  // namespace zjo::turn
