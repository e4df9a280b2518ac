// IP and transport addresses as plain values, with their text forms:
// dotted decimal for IPv4 (also for an IPv4-mapped IPv6 address), the
// shortest standard form for IPv6, "ip:port" or "[ip]:port" with a port.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zjo {

class IpAddress {
public:
    IpAddress() = default;
    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddress ip;
        ip.size_ = 4;
        ip.bytes_[0] = a, ip.bytes_[1] = b, ip.bytes_[2] = c, ip.bytes_[3] = d;
        return ip;
    }
    static IpAddress v4(std::uint32_t hostOrder) {
        return v4(static_cast<std::uint8_t>(hostOrder >> 24), static_cast<std::uint8_t>(hostOrder >> 16),
                  static_cast<std::uint8_t>(hostOrder >> 8), static_cast<std::uint8_t>(hostOrder));
    }
    // 4 or 16 bytes; anything else gives nothing.
    static std::optional<IpAddress> fromBytes(std::span<const std::uint8_t> b);

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
    std::size_t size() const { return size_; }
    bool is4() const { return size_ == 4; }
    // The IPv4 view: the address itself when it has 4 bytes, the last four
    // bytes of an IPv4-mapped address (::ffff:a.b.c.d), otherwise nothing.
    std::optional<std::array<std::uint8_t, 4>> v4View() const;
    // The same address as 4 bytes when it has an IPv4 view, else unchanged:
    // two addresses are one peer exactly when their canonical forms are equal.
    IpAddress canonical() const;
    std::uint32_t v4HostOrder() const {
        return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) | (std::uint32_t{bytes_[2]} << 8) |
               bytes_[3];
    }

    std::string toString() const;
    friend bool operator==(const IpAddress& a, const IpAddress& b) {
        return a.size_ == b.size_ && a.bytes_ == b.bytes_;
    }

private:
    std::array<std::uint8_t, 16> bytes_{};
    std::uint8_t size_ = 4;
};

// A literal IPv4 address in dotted decimal, or an IPv6 address in its
// standard text form (an embedded dotted IPv4 tail allowed); no host names,
// no zones, no leading zeros in IPv4 fields.
std::optional<IpAddress> parseIp(std::string_view text);

struct TransportAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    std::string toString() const;
    friend bool operator==(const TransportAddress&, const TransportAddress&) = default;
};

struct TransportAddressHash {
    std::size_t operator()(const TransportAddress& a) const noexcept;
};
struct IpAddressHash {
    std::size_t operator()(const IpAddress& a) const noexcept;
};

}  // namespace zjo
