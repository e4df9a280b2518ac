#include "turn/codec/framer.hpp"

#include "common/endian.hpp"
#include "turn/codec/channel_data.hpp"
#include "turn/codec/message.hpp"

namespace zjo::turn {

Framer::Step Framer::next(std::span<const std::uint8_t> buffered) {
    if (skip_ > 0) {
        const std::size_t n = skip_ < buffered.size() ? skip_ : buffered.size();
        skip_ -= n;
        return n == 0 ? Step{} : Step{Kind::Skipped, n, {}};
    }
    std::size_t frameLength = 0;
    // A channel number settles the kind with the 4-byte header, before the
    // cookie could be seen: a STUN message never starts with one, and data
    // that begins with the cookie must not turn ChannelData into STUN when
    // more of the stream happens to be buffered.
    if (buffered.size() >= 2 && isChannelNumber(load16(buffered, 0))) {
        if (buffered.size() < kChannelDataHeaderSize) return {};
        frameLength = channelDataSize(load16(buffered, 2));
    } else if (buffered.size() >= kHeaderSize && load32(buffered, 4) == kMagicCookie) {
        frameLength = kHeaderSize + load16(buffered, 2);
    } else if (buffered.size() >= kHeaderSize) {
        return {Kind::NotTurn, 0, {}};
    } else {
        return {};
    }
    if (frameLength >= maxFrame_) {
        skip_ = frameLength;
        return next(buffered);
    }
    if (buffered.size() < frameLength) return {};
    return {Kind::Frame, frameLength, buffered.first(frameLength)};
}

}  // namespace zjo::turn
