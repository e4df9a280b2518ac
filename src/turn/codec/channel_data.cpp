/*
 * Reads and writes the 4-byte ChannelData header; the parsed view borrows the caller's bytes, so
 * that buffer must outlive it.
 */
#include "turn/codec/channel_data.hpp"

#include "common/endian.hpp"

namespace zjo::turn {

std::optional<ChannelDataView> parseChannelData(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kChannelDataHeaderSize) return std::nullopt;
    const std::uint16_t number = load16(bytes, 0);
    const std::size_t length = load16(bytes, 2);
    // The size check above keeps this subtraction from wrapping. Padding is not required.
    if (!isChannelNumber(number) || length > bytes.size() - kChannelDataHeaderSize) return std::nullopt;
    return ChannelDataView{number, bytes.subspan(kChannelDataHeaderSize, length)};
}

void writeChannelDataHeader(std::span<std::uint8_t> out, std::uint16_t number, std::size_t dataLength) {
    store16(out, 0, number);
    store16(out, 2, static_cast<std::uint16_t>(dataLength));
}

}  // namespace zjo::turn
