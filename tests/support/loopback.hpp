// Blocking clients over loopback for tests against live sockets: a UDP and a
// TCP transport with timeouts, and a TURN session over either that answers
// the challenge, signs its requests and keeps what it did not ask for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "support/turn_client.hpp"

namespace zjo::test {

using namespace std::chrono_literals;

asio::ip::udp::endpoint udpEndpoint(const TransportAddress& a);
TransportAddress fromEndpoint(const asio::ip::udp::endpoint& e);

// One conversation with the relay: whole messages out, whole messages in.
class Transport {
public:
    virtual ~Transport() = default;
    virtual void send(std::span<const std::uint8_t> message) = 0;
    virtual std::optional<Bytes> receive(std::chrono::milliseconds timeout) = 0;
};

// A UDP socket on `bindIp` with an ephemeral port; as a Transport it talks
// to 127.0.0.1:serverPort.
class UdpClient final : public Transport {
public:
    explicit UdpClient(std::uint16_t serverPort = 0, const char* bindIp = "127.0.0.1");
    void send(std::span<const std::uint8_t> message) override;
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) override;

    void sendTo(const TransportAddress& to, std::span<const std::uint8_t> data);
    struct Datagram {
        Bytes data;
        TransportAddress from;
    };
    std::optional<Datagram> receiveFrom(std::chrono::milliseconds timeout);
    TransportAddress local() const;
    asio::ip::udp::socket& socket() { return socket_; }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint server_;
};

// A TCP connection to 127.0.0.1:port; received bytes are cut into STUN and
// ChannelData frames.
class TcpClient final : public Transport {
public:
    // receiveBuffer: SO_RCVBUF set before connecting (0 leaves the default).
    explicit TcpClient(std::uint16_t port, int receiveBuffer = 0);
    void send(std::span<const std::uint8_t> bytes) override;
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) override;
    // True when the relay closes the connection within the timeout.
    bool closedWithin(std::chrono::milliseconds timeout);
    TransportAddress local() const;
    bool connected() const { return connected_; }

private:
    std::optional<Bytes> frame();

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    Bytes buffered_;
    bool connected_ = false;
    bool closed_ = false;
};

// Whether the first message the client receives answers a Binding sent now.
// One socket's messages are handled in order, so it is, once everything sent
// before it drew no answer; no waiting for silence is needed.
bool bindingAnsweredFirst(Transport& client, std::uint32_t seed);

class TurnSession {
public:
    TurnSession(Transport& transport, std::string secret, std::string username = "4000000000:test");

    // The request as `request` would send it.
    std::optional<Bytes> signedBytes(const Request& r);
    // The request signed with the session's credentials (a first unsigned
    // Allocate learns nonce and realm); its answer, or nothing in time.
    std::optional<Bytes> request(const Request& r, std::chrono::milliseconds timeout = 2s);
    std::optional<TransportAddress> allocate(std::optional<std::uint32_t> lifetime = std::nullopt, std::uint8_t protocol = 17);
    bool refresh(std::uint32_t lifetime);
    bool createPermission(const TransportAddress& peer);
    bool channelBind(std::uint16_t number, const TransportAddress& peer);
    void sendIndication(const TransportAddress& peer, std::span<const std::uint8_t> data);

    // The next message that was not an answer to a request.
    std::optional<Bytes> next(std::chrono::milliseconds timeout = 2s);
    const Credentials& credentials() const { return creds_; }
    std::uint32_t nextSeed() { return ++seed_; }

private:
    bool learnNonce();

    Transport& transport_;
    std::string secret_;
    std::string username_;
    Credentials creds_;
    std::string nonce_;
    std::deque<Bytes> unasked_;
    std::uint32_t seed_;
};

}  // namespace zjo::test
