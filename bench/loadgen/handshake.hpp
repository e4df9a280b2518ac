// One benchmark client's way from its first request to ready, without any
// I/O: which request to send (and when to send it again), and what each answer
// means. The worker owns the socket, the clock and the random source and hands
// in the time and fresh transaction IDs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bench/loadgen/turn_client.hpp"
#include "common/address.hpp"
#include "turn/codec/message.hpp"

namespace zjo::bench {

inline constexpr std::uint16_t kChannel = 0x4000;

// What every client of a run does the same way.
struct HandshakeConfig {
    bool raw = false;           // the raw forwarder: one setup message and its acknowledgement
    bool tcp = false;           // a stream: nothing is sent again, a lost answer is a failure after 10 s
    bool bindChannel = true;    // ChannelBind after CreatePermission (ChannelData rather than Send)
    bool allocateOnly = false;  // ready at the Allocate success
    std::string secret;
    std::string user;
};

class Handshake {
public:
    enum class State : std::uint8_t { Idle, Challenge, Allocating, Permitting, Binding, Ready, Failed };
    // What the worker does after a step: nothing, send `request()`, count a
    // stray message, or count the client as ready or failed.
    enum class Event : std::uint8_t { None, Send, Stray, Ready, Failed };
    struct Step {
        Event event = Event::None;
        int code = 0;                   // ERROR-CODE of a failure; 0 for none
        bool integrityFailure = false;  // a success whose MESSAGE-INTEGRITY did not check
    };

    Handshake() = default;
    Handshake(const HandshakeConfig& config, TransportAddress peer) : config_(&config), peer_(peer) {}

    // The first request (to send), with credentials that expire at `expiry`
    // (seconds since the epoch).
    void start(std::int64_t expiry, const turn::TransactionId& tid, std::int64_t nowNs);
    // An answer from the relay; `fresh` is the ID of the next request, if one follows.
    Step onMessage(std::span<const std::uint8_t> bytes, const turn::TransactionId& fresh, std::int64_t nowNs);
    // Send (the same request again), Failed (given up: count it, with code 0) or None.
    Event retransmit(std::int64_t nowNs);
    // Ends the handshake from outside (socket error, timeout, closed stream);
    // false when it had already ended.
    bool end(bool ok);

    State state() const { return state_; }
    bool handshaking() const { return state_ != State::Idle && state_ != State::Ready && state_ != State::Failed; }
    const TransportAddress& peer() const { return peer_; }
    std::span<const std::uint8_t> request() const { return request_; }

private:
    void step(State next, const turn::TransactionId& tid, std::int64_t nowNs);

    const HandshakeConfig* config_ = nullptr;
    TransportAddress peer_;
    State state_ = State::Idle;
    turn::TransactionId tid_{};
    std::vector<std::uint8_t> request_;  // kept for retransmission over UDP
    std::int64_t sentAt_ = 0;
    int tries_ = 0;
    std::int64_t expiry_ = 0;
    Credentials creds_;
    std::string nonce_;
};

}  // namespace zjo::bench
