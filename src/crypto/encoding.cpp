// Portable encodings and comparison shared by every crypto backend.
#include "crypto/crypto.hpp"

#include "common/hex.hpp"

namespace zjo::crypto {
namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indices into kB64; a shorter
// tail is zero-filled and padded. The bytes 0x4D 0x61 0x6E give "TWFu", 0x4D alone gives "TQ==",
// and empty input gives an empty string.
std::string base64(Bytes data) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // i never passes data.size(), so this unsigned subtraction cannot wrap.
    for (; data.size() - i >= 3; i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    if (data.size() - i == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out += "==";
    } else if (data.size() - i == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string hex(Bytes data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (const std::uint8_t b : data) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
    // Halving an odd size would drop the last digit unnoticed. Empty text passes and gives an
    // empty vector, not nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "4f" becomes (4 << 4) | 15 = 79.
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

bool constantTimeEqual(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    // Gathers every differing bit with no early exit; volatile keeps the compiler from adding one
    // once diff is nonzero.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace zjo::crypto
