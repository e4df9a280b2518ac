// What one benchmark client says to a TURN relay, without any I/O: the
// requests of its handshake with time-limited credentials, the reading of the
// relay's answers, and the data frames it sends once it is set up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.hpp"
#include "crypto/crypto.hpp"
#include "turn/codec/message.hpp"

namespace zjo::bench {

// The product's clients derive these from the shared secret: the username
// carries its own expiry, the password is base64(HMAC-SHA1(secret, username)),
// and the long-term key is MD5(username ":" realm ":" password).
struct Credentials {
    std::string username;
    std::string realm;
    crypto::Md5Digest key{};
};
Credentials timeLimited(std::string_view secret, std::string_view realm, std::int64_t expiry, std::string_view user);

// What a request needs to be authenticated: the credentials and the nonce of
// the latest challenge.
struct Auth {
    const Credentials* creds = nullptr;  // none for the first Allocate, which draws the challenge
    std::string_view nonce;
};

std::vector<std::uint8_t> allocateRequest(const turn::TransactionId& tid, const Auth& auth);
std::vector<std::uint8_t> createPermissionRequest(const turn::TransactionId& tid, const TransportAddress& peer,
                                                  const Auth& auth);
std::vector<std::uint8_t> channelBindRequest(const turn::TransactionId& tid, std::uint16_t channel,
                                             const TransportAddress& peer, const Auth& auth);
std::vector<std::uint8_t> refreshRequest(const turn::TransactionId& tid, std::uint32_t lifetime, const Auth& auth);

// A response as the handshake needs it.
struct Answer {
    bool success = false;
    int code = 0;           // ERROR-CODE of an error response
    std::string nonce;      // of a 401 or 438 challenge
    std::string realm;      // of a 401 or 438 challenge
    std::optional<TransportAddress> relayed;  // XOR-RELAYED-ADDRESS of an Allocate success
    bool integrityOk = false;                 // MESSAGE-INTEGRITY checked with the given key
};
Answer readAnswer(const turn::MessageView& m, std::span<const std::uint8_t> key);

// A data frame built once per client; each send copies it and writes the
// payload's stamp at `payloadAt`.
struct FrameTemplate {
    std::vector<std::uint8_t> bytes;
    std::size_t payloadAt = 0;
};
// ChannelData, padded to 4 bytes (required on TCP, harmless on UDP).
FrameTemplate channelDataFrame(std::uint16_t channel, std::size_t payloadSize);
FrameTemplate sendIndicationFrame(const turn::TransactionId& tid, const TransportAddress& peer,
                                  std::size_t payloadSize);

// The application payload of a ChannelData message or a Data indication;
// nothing for anything else.
std::optional<std::span<const std::uint8_t>> payloadOf(std::span<const std::uint8_t> message);

// The payload's first 16 bytes: send time, client index, sequence number.
inline constexpr std::size_t kStampSize = 16;
struct Stamp {
    std::uint64_t sentNs = 0;
    std::uint32_t client = 0;
    std::uint32_t seq = 0;
};
void writeStamp(std::span<std::uint8_t> payload, const Stamp& s);
std::optional<Stamp> readStamp(std::span<const std::uint8_t> payload);

// The raw forwarder's one control message: "ZJOF", the peer's IPv4 address
// and port; it answers "ZJOK". Data then pass through it unchanged.
inline constexpr std::size_t kForwardSetupSize = 10;
std::vector<std::uint8_t> forwardSetup(const TransportAddress& peer);
bool isForwardAck(std::span<const std::uint8_t> message);

}  // namespace zjo::bench
