/*
 * Converts IP addresses between bytes and text, and hashes them. parseIp tries the dotted form
 * first and the colon form second; toString goes the other way, through the IPv4 view when there
 * is one. Because a mapped address prints as dotted decimal, reading that text back gives the
 * 4-byte form, which does not compare equal to the 16-byte one until canonical() is applied.
 */
#include "common/address.hpp"

#include <cstring>

#include "common/hex.hpp"

namespace zjo {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool mapped(std::span<const std::uint8_t> b) {
    return b.size() == 16 && std::memcmp(b.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

std::string dotted(const std::uint8_t* b) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (i) s.push_back('.');
        s += std::to_string(b[i]);
    }
    return s;
}

// Dotted decimal, four fields 0..255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse4(std::string_view t) {
    std::array<std::uint8_t, 4> out{};
    std::size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        if (field) {
            if (i >= t.size() || t[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 4) v = v * 10 + unsigned(t[i++] - '0');
        const std::size_t n = i - start;
        // The loop above takes up to four digits, so "1234" arrives here with n = 4 and is
        // refused, and v stays at 9999 or less and cannot overflow.
        if (n == 0 || n > 3 || v > 255 || (n > 1 && t[start] == '0')) return std::nullopt;
        out[static_cast<std::size_t>(field)] = static_cast<std::uint8_t>(v);
    }
    if (i != t.size()) return std::nullopt;
    return out;
}

// RFC 4291 §2.2 text forms, one "::" at most, an IPv4 tail in the last 32 bits.
std::optional<std::array<std::uint8_t, 16>> parse6(std::string_view t) {
    std::array<std::uint8_t, 16> out{};
    // Byte offset in out at which "::" stood, or -1 while none was seen; at is the offset of the
    // next byte to write.
    int ellipsis = -1;
    std::size_t at = 0, i = 0;
    if (t.size() >= 2 && t[0] == ':' && t[1] == ':') {
        ellipsis = 0;
        i = 2;
        if (i == t.size()) return out;
    }
    while (i < t.size()) {
        // An IPv4 tail: the rest holds a dot before any further colon.
        const std::string_view rest = t.substr(i);
        if (rest.substr(0, rest.find(':')).find('.') != std::string_view::npos) {
            // The tail needs four free bytes, so at most six groups may come before it.
            if (at > 12) return std::nullopt;
            const auto v4 = parse4(rest);
            if (!v4) return std::nullopt;
            std::memcpy(out.data() + at, v4->data(), 4);
            at += 4;
            i = t.size();
            break;
        }
        unsigned v = 0;
        std::size_t n = 0;
        while (i < t.size() && hexValue(t[i]) >= 0 && n < 5) v = (v << 4) | unsigned(hexValue(t[i++])), ++n;
        // n is 0 for a stray colon, as in ":1" or ":::1", and 5 for a group that is too long; at
        // reaches 16 when a ninth group begins.
        if (n == 0 || n > 4 || at >= 16) return std::nullopt;
        out[at] = static_cast<std::uint8_t>(v >> 8);
        out[at + 1] = static_cast<std::uint8_t>(v);
        at += 2;
        if (i == t.size()) break;
        if (t[i] != ':') return std::nullopt;
        ++i;
        if (i < t.size() && t[i] == ':') {
            if (ellipsis >= 0) return std::nullopt;
            ellipsis = static_cast<int>(at);
            ++i;
            if (i == t.size()) break;
        } else if (i == t.size()) {
            return std::nullopt;  // a trailing single colon
        }
    }
    if (ellipsis < 0) {
        if (at != 16) return std::nullopt;
        return out;
    }
    if (at == 16) return std::nullopt;  // "::" must stand for at least one group
    // The groups after "::" were written right behind those before it and now move to the end. For
    // "1::2:3", ellipsis is 2 and at is 6, so tail is 4: bytes 2 to 5 go to 12 to 15, then the ten
    // bytes from 2 are zeroed. The ranges may overlap, hence memmove.
    const std::size_t tail = at - static_cast<std::size_t>(ellipsis);
    std::memmove(out.data() + 16 - tail, out.data() + ellipsis, tail);
    std::memset(out.data() + ellipsis, 0, 16 - tail - static_cast<std::size_t>(ellipsis));
    return out;
}

std::string format6(const std::array<std::uint8_t, 16>& b) {
    // RFC 5952: the longest run of two or more zero groups becomes "::" (the first of equals).
    int bestStart = -1, bestLen = 0;
    for (int g = 0; g < 8;) {
        if (b[2 * g] == 0 && b[2 * g + 1] == 0) {
            int e = g;
            while (e < 8 && b[2 * e] == 0 && b[2 * e + 1] == 0) ++e;
            if (e - g > bestLen && e - g >= 2) bestStart = g, bestLen = e - g;
            g = e;
        } else {
            ++g;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int g = 0; g < 8; ++g) {
        if (g == bestStart) {
            s += "::";
            // The loop's own increment makes the last step. In 2001:db8::1 the run starts at group
            // 2 with length 5, so g becomes 6 here and 7 next.
            g += bestLen - 1;
            continue;
        }
        if (!s.empty() && s.back() != ':') s.push_back(':');
        const unsigned v = (unsigned(b[2 * g]) << 8) | b[2 * g + 1];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 0xF;
            // Leading zeros are dropped, but the last digit is written regardless, so 0x0db8 gives
            // "db8" and a lone zero group gives "0".
            if (d || started || shift == 0) s.push_back(kHex[d]), started = true;
        }
    }
    return s;
}

std::size_t mix(std::size_t h, std::uint64_t v) {
    h ^= static_cast<std::size_t>(v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    return h;
}

}  // namespace

std::optional<IpAddress> IpAddress::fromBytes(std::span<const std::uint8_t> b) {
    if (b.size() != 4 && b.size() != 16) return std::nullopt;
    IpAddress ip;
    ip.size_ = static_cast<std::uint8_t>(b.size());
    // Bytes past size_ stay zero, which operator== relies on, since it compares the whole array.
    std::memcpy(ip.bytes_.data(), b.data(), b.size());
    return ip;
}

std::optional<std::array<std::uint8_t, 4>> IpAddress::v4View() const {
    const auto b = bytes();
    if (size_ != 4 && !mapped(b)) return std::nullopt;
    std::array<std::uint8_t, 4> v{};
    // The offset is 0 for a 4-byte address and 12 for a mapped one.
    std::memcpy(v.data(), b.data() + (size_ - 4), 4);
    return v;
}

IpAddress IpAddress::canonical() const {
    if (size_ == 16 && mapped(bytes())) return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    return *this;
}

std::string IpAddress::toString() const {
    if (const auto v = v4View()) return dotted(v->data());
    return format6(bytes_);
}

std::optional<IpAddress> parseIp(std::string_view text) {
    if (const auto v4 = parse4(text)) return IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    if (const auto v6 = parse6(text)) return IpAddress::fromBytes(*v6);
    return std::nullopt;
}

std::string TransportAddress::toString() const {
    const std::string host = ip.toString();
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::size_t IpAddressHash::operator()(const IpAddress& a) const noexcept {
    // The size goes in first and the bytes follow in groups of four, which fits both lengths. A
    // mapped address and its 4-byte form are different keys, so a table that should treat them as
    // one peer needs canonical() before the lookup.
    std::size_t h = a.size();
    const auto b = a.bytes();
    for (std::size_t i = 0; i < b.size(); i += 4)
        h = mix(h, (std::uint64_t{b[i]} << 24) | (std::uint64_t{b[i + 1]} << 16) | (std::uint64_t{b[i + 2]} << 8) | b[i + 3]);
    return h;
}

std::size_t TransportAddressHash::operator()(const TransportAddress& a) const noexcept {
    return mix(IpAddressHash{}(a.ip), a.port);
}

}  // namespace zjo
