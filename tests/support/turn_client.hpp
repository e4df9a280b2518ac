// The client side of the relay's protocol for tests: time-limited credentials
// computed the way the product's computers compute them, requests built and
// signed with them, and small readers of the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.hpp"
#include "turn/codec/message.hpp"
#include "turn/engine/auth.hpp"

namespace zjo::test {

using Bytes = std::vector<std::uint8_t>;

struct Credentials {
    std::string username;
    std::string realm;
    std::string password;
    turn::Key key{};
};
// password = Base64(HMAC-SHA1(secret, username)); key = MD5(username:realm:password).
Credentials credentials(std::string_view secret, std::string_view username, std::string_view realm);

// A transaction ID that differs for each seed.
turn::TransactionId tid(std::uint32_t seed);

// One request or indication, attribute by attribute; `sign` closes it with
// USERNAME, REALM, NONCE and MESSAGE-INTEGRITY.
class Request {
public:
    Request(turn::Method method, std::uint32_t seed, turn::Class cls = turn::Class::Request);
    Request(std::uint16_t method, turn::Class cls, std::uint32_t seed);

    Request& add(turn::Attr type, std::span<const std::uint8_t> value);
    Request& add(turn::Attr type, std::string_view value);
    Request& transport(std::uint8_t protocol = 17);
    Request& lifetime(std::uint32_t seconds);
    Request& peer(const TransportAddress& peer);
    Request& channel(std::uint16_t number);
    Request& data(std::span<const std::uint8_t> bytes);

    Bytes bytes() const;
    Bytes sign(const Credentials& c, std::string_view nonce) const;
    // USERNAME, REALM and NONCE, then MESSAGE-INTEGRITY with `key` (which may be wrong).
    Bytes signWith(const Credentials& c, std::string_view nonce, std::span<const std::uint8_t> key) const;

    const turn::TransactionId& id() const { return tid_; }

private:
    turn::TransactionId tid_;
    turn::MessageBuilder b_;
};

// ChannelData: header, data, zero padding to 4.
Bytes channelData(std::uint16_t number, std::span<const std::uint8_t> data);

TransportAddress addr(std::string_view ip, std::uint16_t port);

namespace detail {
struct Storage {
    Bytes stored;
};
}  // namespace detail

// A message that owns its bytes: the view stays valid as the message moves.
// Bytes that do not decode give an empty Binding request and a test failure.
class Message : private detail::Storage, public turn::MessageView {
public:
    explicit Message(Bytes b);
    Message(Message&&) = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    const Bytes& raw() const { return stored; }
};

// Exactly `n` characters, each one of `alphabet`.
bool onlyOf(std::string_view s, std::string_view alphabet, std::size_t n);
inline constexpr std::string_view kLowerHex = "0123456789abcdef";
inline constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The attribute types of a message in order.
std::vector<std::uint16_t> attrTypes(const turn::MessageView& m);
std::optional<int> errorCode(const turn::MessageView& m);
std::string text(const turn::MessageView& m, turn::Attr type);
Bytes value(const turn::MessageView& m, turn::Attr type);
std::optional<TransportAddress> xorAddress(const turn::MessageView& m, turn::Attr type);
std::optional<std::uint32_t> uint32Of(const turn::MessageView& m, turn::Attr type);

}  // namespace zjo::test
