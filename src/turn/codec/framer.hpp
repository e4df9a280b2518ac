// Cuts a TCP stream into TURN frames (RFC 8656 §12.5 on TCP): a STUN message
// (20 bytes and its length) or ChannelData (4 bytes and its length rounded up
// to 4). A frame's kind and length are known once its own header is there;
// frames too large to handle are skipped as they stream past, so the
// connection never buffers more than one handled frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zjo::turn {

class Framer {
public:
    // Frames of this size or more are consumed and dropped.
    explicit Framer(std::size_t maxFrame) : maxFrame_(maxFrame) {}

    enum class Kind {
        NeedMore,  // read more bytes; `consumed` is 0
        Frame,     // `frame` is a whole frame of `consumed` bytes
        Skipped,   // `consumed` bytes of an oversized frame were dropped
        NotTurn,   // 20 bytes that start neither kind: the stream is not TURN
    };
    struct Step {
        Kind kind = Kind::NeedMore;
        std::size_t consumed = 0;
        std::span<const std::uint8_t> frame;
    };

    // Looks at the bytes buffered so far (from the start of the next frame);
    // the caller removes `consumed` bytes before calling again.
    Step next(std::span<const std::uint8_t> buffered);

private:
    std::size_t maxFrame_;
    std::size_t skip_ = 0;  // bytes of an oversized frame still to drop
};

}  // namespace zjo::turn
