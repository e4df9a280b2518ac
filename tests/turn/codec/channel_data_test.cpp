/*
 * Checks which byte sequences parse as a ChannelData frame, and that the header writer and the
 * size function agree with the parser. One table feeds raw bytes to the parser; the other writes a
 * header into a buffer of the expected size and parses it back.
 */
#include "turn/codec/channel_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zjo::turn {
namespace {

TEST(ChannelData, Recognition) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint16_t> number;  // nothing: not ChannelData
        std::vector<std::uint8_t> data;
    };
    // 0x3fff and 0x8000 lie just outside the accepted numbers 0x4000 to 0x7fff. Missing data
    // refuses the frame, extra bytes do not.
    const Case kCases[] = {
        {"empty", {}, std::nullopt, {}},
        {"3 bytes", {0x40, 0x00, 0x00}, std::nullopt, {}},
        {"header only", {0x40, 0x00, 0x00, 0x00}, 0x4000, {}},
        {"0x3fff", {0x3f, 0xff, 0x00, 0x01, 0xaa}, std::nullopt, {}},
        {"0x8000", {0x80, 0x00, 0x00, 0x01, 0xaa}, std::nullopt, {}},
        {"0xffff", {0xff, 0xff, 0x00, 0x00}, std::nullopt, {}},
        {"STUN type", {0x00, 0x01, 0x00, 0x00}, std::nullopt, {}},
        {"0x4000", {0x40, 0x00, 0x00, 0x02, 0xaa, 0xbb}, 0x4000, {0xaa, 0xbb}},
        {"0x7fff", {0x7f, 0xff, 0x00, 0x01, 0xaa}, 0x7fff, {0xaa}},
        {"length beyond the bytes", {0x40, 0x01, 0x00, 0x03, 0xaa, 0xbb}, std::nullopt, {}},
        {"length 0xffff", {0x40, 0x01, 0xff, 0xff, 0xaa, 0xbb}, std::nullopt, {}},
        {"padding and trailing bytes ignored", {0x41, 0x23, 0x00, 0x03, 1, 2, 3, 0, 9, 9, 9, 9}, 0x4123, {1, 2, 3}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto cd = parseChannelData(c.bytes);
        // Stops at a wrong verdict, so the lines below run only for frames that were expected.
        ASSERT_EQ(cd.has_value(), c.number.has_value());
        if (!cd) continue;
        EXPECT_EQ(cd->number, *c.number);
        EXPECT_EQ(std::vector<std::uint8_t>(cd->data.begin(), cd->data.end()), c.data);
    }
}

TEST(ChannelData, HeaderAndPaddedSize) {
    struct Case {
        std::size_t length;
        std::size_t size;
    };
    // Four header bytes plus the length rounded up to 4: 5 gives 4 + 8 = 12, and 65535 gives
    // 65540, which no longer fits in 16 bits.
    constexpr Case kCases[] = {{0, 4}, {1, 8}, {3, 8}, {4, 8}, {5, 12}, {1596, 1600}, {65535, 65540}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(channelDataSize(c.length), c.size);
        std::vector<std::uint8_t> out(c.size, 0);
        writeChannelDataHeader(out, 0x4abc, c.length);
        const auto cd = parseChannelData(out);
        ASSERT_TRUE(cd.has_value());
        EXPECT_EQ(cd->number, 0x4abc);
        EXPECT_EQ(cd->data.size(), c.length);
        // The data is a view into the input just after the header, not a copy.
        EXPECT_EQ(cd->data.data(), out.data() + 4);
    }
}

}  // namespace
}  // namespace zjo::turn
