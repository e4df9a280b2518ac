// The TCP framer and ChannelData recognition on arbitrary streams. The first
// byte seeds the chunk sizes; the rest is the stream, fed in those chunks and
// all at once: both ways must cut the same frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/endian.hpp"
#include "fuzz_check.hpp"
#include "turn/codec/channel_data.hpp"
#include "turn/codec/framer.hpp"
#include "turn/codec/message.hpp"

namespace {

using namespace zjo::turn;
using zjo::load16;

// The limit handed to the framer; feed also requires every frame to stay strictly below it.
constexpr std::size_t kMaxFrame = kMaxClientMessage;

// What one pass over the stream gave: copies of the frames, the count of bytes consumed without a
// frame, and whether the framer gave the stream up.
struct Cut {
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t skipped = 0;
    bool notTurn = false;
};

// Every datagram or frame is judged as the UDP entrance judges a datagram.
void judge(std::span<const std::uint8_t> b) {
    if (const auto cd = parseChannelData(b)) {
        ZJO_FUZZ_CHECK(isChannelNumber(cd->number));
        ZJO_FUZZ_CHECK(cd->data.size() == load16(b, 2) && cd->data.size() + kChannelDataHeaderSize <= b.size());
        // The payload must be a view into b right behind the header, not a copy.
        ZJO_FUZZ_CHECK(cd->data.data() == b.data() + kChannelDataHeaderSize);
        return;
    }
    if (const auto m = MessageView::parse(b)) {
        ZJO_FUZZ_CHECK(m->bytes().size() <= b.size());
        m->forEach([](const AttributeView&) { return true; });
    }
}

// Appends each chunk to a buffer and drains it until the framer asks for more, so a frame split
// over several chunks is cut once enough of it has arrived.
Cut feed(std::span<const std::uint8_t> stream, std::uint32_t seed) {
    Framer framer(kMaxFrame);
    Cut out;
    std::vector<std::uint8_t> buffer;
    std::size_t at = 0;
    while (at < stream.size()) {
        // A small generator for chunk sizes of 1 to 2048 bytes; seed 0 feeds everything at once.
        std::size_t n = stream.size() - at;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            // Bit 8 of the seed picks the range: 1 to 2048 bytes when set, otherwise 1 to 24. The
            // minimum keeps the last chunk inside the stream.
            n = std::min<std::size_t>(n, 1 + ((seed >> 16) % (seed & 0x100 ? 2048 : 24)));
        }
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        for (;;) {
            const auto step = framer.next(buffer);
            if (step.kind == Framer::Kind::NeedMore) {
                ZJO_FUZZ_CHECK(step.consumed == 0);
                break;
            }
            if (step.kind == Framer::Kind::NotTurn) {
                ZJO_FUZZ_CHECK(buffer.size() >= kHeaderSize);
                out.notTurn = true;
                return out;
            }
            // A step that consumed nothing would repeat forever on the same buffer.
            ZJO_FUZZ_CHECK(step.consumed > 0 && step.consumed <= buffer.size());
            if (step.kind == Framer::Kind::Frame) {
                ZJO_FUZZ_CHECK(step.frame.size() == step.consumed && step.frame.data() == buffer.data());
                ZJO_FUZZ_CHECK(step.frame.size() < kMaxFrame);
                ZJO_FUZZ_CHECK(step.frame.size() >= kChannelDataHeaderSize);
                judge(step.frame);
                out.frames.emplace_back(step.frame.begin(), step.frame.end());
            } else {
                out.skipped += step.consumed;
            }
            // step.frame points into buffer, so it is judged and copied before this moves the
            // bytes.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step.consumed));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    judge(stream);
    const Cut whole = feed(stream, 0);
    // The seed runs from 1 (first byte 0) to 10328266 (first byte 255), so it never starts as 0,
    // which would repeat the whole feed.
    const Cut chunked = feed(stream, 0x9e37u * data[0] + 1u);
    ZJO_FUZZ_CHECK(whole.frames == chunked.frames);
    ZJO_FUZZ_CHECK(whole.notTurn == chunked.notTurn);
    // Once the stream is given up, the skipped totals may differ between the two ways; the frames
    // cut before that may not.
    if (!whole.notTurn) ZJO_FUZZ_CHECK(whole.skipped == chunked.skipped);
    return 0;
}
