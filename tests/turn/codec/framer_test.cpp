#include "turn/codec/framer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/endian.hpp"
#include "turn/codec/channel_data.hpp"
#include "turn/codec/message.hpp"

namespace zjo::turn {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxFrame = 1600;

// What a connection would see: frames in order, bytes skipped, whether the stream was refused.
struct Outcome {
    std::vector<Bytes> frames;
    std::size_t skipped = 0;
    bool notTurn = false;
    std::size_t leftOver = 0;
};

// Feeds the stream in chunks whose ends are given, as a reading task would:
// append, then take steps until the framer needs more.
Outcome feed(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    Framer framer(kMaxFrame);
    Outcome out;
    Bytes buffer;
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(from),
                      stream.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
        for (;;) {
            const auto step = framer.next(buffer);
            if (step.kind == Framer::Kind::NeedMore) {
                EXPECT_EQ(step.consumed, 0u);
                break;
            }
            if (step.kind == Framer::Kind::NotTurn) {
                out.notTurn = true;
                return out;
            }
            EXPECT_GT(step.consumed, 0u);
            EXPECT_LE(step.consumed, buffer.size());
            if (step.kind == Framer::Kind::Frame) {
                EXPECT_EQ(step.frame.size(), step.consumed);
                EXPECT_EQ(step.frame.data(), buffer.data());
                out.frames.emplace_back(step.frame.begin(), step.frame.end());
            } else {
                out.skipped += step.consumed;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step.consumed));
        }
    }
    out.leftOver = buffer.size();
    return out;
}

std::vector<std::size_t> chunks(std::size_t total, std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < total; at += size) cuts.push_back(at);
    cuts.push_back(total);
    return cuts;
}

Bytes stunMessage(std::size_t attributeLength) {
    const TransactionId tid{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    MessageBuilder b(Method::Binding, Class::Request, tid);
    if (attributeLength > 0) b.add(Attr::Software, Bytes(attributeLength, 'z'));
    return std::move(b).take();
}

// Header, data, zeros to 4: worked out here, not with the framer's own size rule.
Bytes channelData(std::uint16_t number, std::size_t length) {
    Bytes b(4 + ((length + 3) & ~std::size_t{3}), 0);
    store16(b, 0, number);
    store16(b, 2, static_cast<std::uint16_t>(length));
    for (std::size_t i = 0; i < length; ++i) b[4 + i] = static_cast<std::uint8_t>(0x30 + i % 64);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Framer, StunThenChannelDataAtEverySplit) {
    const Bytes stun = stunMessage(11);
    const Bytes cd = channelData(0x4001, 5);
    const Bytes stream = concat({stun, cd});
    const std::vector<Bytes> expected{stun, cd};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto out = feed(stream, {cut, stream.size()});
        EXPECT_FALSE(out.notTurn);
        EXPECT_EQ(out.frames, expected);
        EXPECT_EQ(out.leftOver, 0u);
    }
    // Every two cuts, too: each frame's header arrives in pieces.
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        for (std::size_t b = a; b <= stream.size(); ++b) {
            const auto out = feed(stream, {a, b, stream.size()});
            ASSERT_EQ(out.frames, expected) << a << " " << b;
        }
    }
    const auto oneByOne = feed(stream, chunks(stream.size(), 1));
    EXPECT_EQ(oneByOne.frames, expected);
}

TEST(Framer, ChannelDataFirstThenStun) {
    const Bytes cd = channelData(0x7fff, 0);
    const Bytes stun = stunMessage(0);
    const Bytes stream = concat({cd, stun, cd});
    for (std::size_t size : {1u, 3u, 4u, 19u, 100u}) {
        SCOPED_TRACE(size);
        const auto out = feed(stream, chunks(stream.size(), size));
        EXPECT_EQ(out.frames, (std::vector<Bytes>{cd, stun, cd}));
    }
}

TEST(Framer, ChannelDataCarryingTheCookieStaysChannelData) {
    // Data that begins with the magic cookie puts it at bytes 4 to 7 of the
    // frame; its kind is still settled by its first 4 bytes, however the stream is cut.
    Bytes cd = channelData(0x4000, 20);
    store32(cd, 4, kMagicCookie);
    const Bytes after = stunMessage(4);
    const Bytes stream = concat({cd, after});
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto out = feed(stream, {cut, stream.size()});
        EXPECT_EQ(out.frames, (std::vector<Bytes>{cd, after}));
    }
}

TEST(Framer, EightByteChannelDataAsSoonAsItIsThere) {
    for (const std::size_t length : {3u, 4u}) {
        SCOPED_TRACE(length);
        const Bytes cd = channelData(0x4000, length);
        ASSERT_EQ(cd.size(), 8u);
        Framer framer(kMaxFrame);
        for (std::size_t n = 0; n < 8; ++n)
            EXPECT_EQ(framer.next(std::span(cd).first(n)).kind, Framer::Kind::NeedMore) << n;
        const auto step = framer.next(cd);
        EXPECT_EQ(step.kind, Framer::Kind::Frame);
        EXPECT_EQ(step.consumed, 8u);
    }
}

TEST(Framer, NotTurnOnceTwentyBytesAreThere) {
    // The start of a TLS ClientHello: neither a channel number nor the cookie.
    const Bytes tls{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0x11, 0x22,
                    0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd};
    Framer framer(kMaxFrame);
    for (std::size_t n = 0; n < 20; ++n)
        EXPECT_EQ(framer.next(std::span(tls).first(n)).kind, Framer::Kind::NeedMore) << n;
    EXPECT_EQ(framer.next(std::span(tls).first(20)).kind, Framer::Kind::NotTurn);
    EXPECT_EQ(framer.next(tls).kind, Framer::Kind::NotTurn);
    // Text such as "GET " starts with a channel number (0x4745) and is measured as ChannelData.
    const Bytes get{'G', 'E', 0x00, 0x04, 'T', ' ', '/', ' '};
    EXPECT_EQ(Framer(kMaxFrame).next(get).kind, Framer::Kind::Frame);

    // A STUN-like header with the wrong cookie is not TURN either.
    Bytes badCookie = stunMessage(4);
    badCookie[4] ^= 1;
    EXPECT_TRUE(feed(badCookie, {badCookie.size()}).notTurn);
    // After good frames, too.
    const Bytes stream = concat({channelData(0x4000, 2), tls});
    const auto out = feed(stream, chunks(stream.size(), 3));
    EXPECT_EQ(out.frames.size(), 1u);
    EXPECT_TRUE(out.notTurn);
}

TEST(Framer, OversizedFramesAreSkippedAndLaterFramesComeOut) {
    struct Case {
        const char* name;
        Bytes frame;
        bool handled;
    };
    const Case kCases[] = {
        {"STUN of 1596 bytes", stunMessage(1572), true},
        {"STUN of 1600 bytes", stunMessage(1576), false},
        {"ChannelData of 1596 bytes", channelData(0x4000, 1592), true},
        {"ChannelData of 1600 bytes", channelData(0x4000, 1593), false},
        {"ChannelData of 1600 bytes unpadded length", channelData(0x4000, 1596), false},
        {"ChannelData of 65540 bytes", channelData(0x4000, 65535), false},
    };
    const Bytes after = channelData(0x4002, 6);
    for (const auto& c : kCases) {
        for (const std::size_t size : {1u, 7u, 1000u, 1600u, 100000u}) {
            SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(size));
            const Bytes stream = concat({c.frame, after});
            const auto out = feed(stream, chunks(stream.size(), size));
            EXPECT_FALSE(out.notTurn);
            if (c.handled) {
                EXPECT_EQ(out.frames, (std::vector<Bytes>{c.frame, after}));
                EXPECT_EQ(out.skipped, 0u);
            } else {
                EXPECT_EQ(out.frames, (std::vector<Bytes>{after}));
                EXPECT_EQ(out.skipped, c.frame.size());
            }
        }
    }
}

TEST(Framer, StunFrameLongerThan65535IsMeasuredInFull) {
    // Header length 0xffff: 65555 bytes in all (the length is not even a
    // multiple of 4: the framer measures, the decoder judges).
    Bytes big = stunMessage(0);
    store16(big, 2, 0xffff);
    big.resize(kHeaderSize + 0xffff, 0x5a);
    // Bytes inside the skipped frame that would look like frames must not be taken as such.
    writeChannelDataHeader(std::span(big).subspan(40), 0x4000, 0);
    const Bytes after = stunMessage(8);
    const Bytes stream = concat({big, after});
    for (const std::size_t size : {20u, 1500u, 65536u, 200000u}) {
        SCOPED_TRACE(size);
        const auto out = feed(stream, chunks(stream.size(), size));
        EXPECT_EQ(out.skipped, 65555u);
        EXPECT_EQ(out.frames, (std::vector<Bytes>{after}));
        EXPECT_FALSE(out.notTurn);
    }
}

}  // namespace
}  // namespace zjo::turn
