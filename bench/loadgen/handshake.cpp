/*
 * Runs one client's request and answer sequence as a state machine without I/O. start() builds the
 * first request, and onMessage() matches an answer to the current transaction ID and either builds
 * the next request or ends the handshake. The caller sends request() whenever it gets Event::Send,
 * and calls retransmit() with the current time to repeat a request or give up.
 */
#include "bench/loadgen/handshake.hpp"

#include <algorithm>

namespace zjo::bench {

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSec = 1'000'000'000;
// Counts the first send too, so a request goes out at most seven times.
constexpr int kUdpTries = 7;

}  // namespace

void Handshake::start(std::int64_t expiry, const turn::TransactionId& tid, std::int64_t nowNs) {
    expiry_ = expiry;
    creds_.username = std::to_string(expiry) + ":" + config_->user;  // completed with the realm at the challenge
    step(config_->raw ? State::Allocating : State::Challenge, tid, nowNs);
}

// Sends the request of the state the client enters, under a new transaction ID.
void Handshake::step(State next, const turn::TransactionId& tid, std::int64_t nowNs) {
    state_ = next;
    tid_ = tid;
    const Auth auth{&creds_, nonce_};
    if (config_->raw) {
        request_ = forwardSetup(peer_);
    } else {
        switch (next) {
            case State::Challenge: request_ = allocateRequest(tid_, Auth{}); break;
            case State::Allocating: request_ = allocateRequest(tid_, auth); break;
            case State::Permitting: request_ = createPermissionRequest(tid_, peer_, auth); break;
            case State::Binding: request_ = channelBindRequest(tid_, kChannel, peer_, auth); break;
            default: return;
        }
    }
    tries_ = 1;
    sentAt_ = nowNs;
}

Handshake::Event Handshake::retransmit(std::int64_t nowNs) {
    if (!handshaking()) return Event::None;
    // Over UDP the wait doubles from 250 ms up to 2 s.
    const std::int64_t rto = config_->tcp ? 10 * kSec : 250 * kMs << std::min(tries_ - 1, 3);
    // UDP sends fall due at 0, 250, 750, 1750, 3750, 5750 and 7750 ms; with no answer by 9750 ms
    // the handshake fails.
    if (nowNs - sentAt_ < rto) return Event::None;
    if (config_->tcp || tries_ >= kUdpTries) {
        end(false);
        return Event::Failed;
    }
    ++tries_;
    sentAt_ = nowNs;
    return Event::Send;
}

// The first outcome stands: a later call returns false and changes nothing, so a caller can count
// each client once.
bool Handshake::end(bool ok) {
    if (state_ == State::Ready || state_ == State::Failed) return false;
    state_ = ok ? State::Ready : State::Failed;
    request_.clear();
    return true;
}

Handshake::Step Handshake::onMessage(std::span<const std::uint8_t> bytes, const turn::TransactionId& fresh,
                                     std::int64_t nowNs) {
    if (!handshaking()) return {};
    const auto finish = [this](bool ok, int code = 0) {
        end(ok);
        return Step{ok ? Event::Ready : Event::Failed, code};
    };
    if (config_->raw) {
        if (isForwardAck(bytes)) return finish(true);
        return {};
    }
    const auto m = turn::MessageView::parse(bytes);
    // A repeated request keeps its ID, so an answer to any copy matches; an answer to an earlier
    // step is stray and leaves the state alone.
    if (!m || !std::equal(tid_.begin(), tid_.end(), m->transactionId().begin())) return {Event::Stray};
    const bool keyed = state_ != State::Challenge;
    const Answer a =
        readAnswer(*m, keyed ? std::span<const std::uint8_t>(creds_.key) : std::span<const std::uint8_t>());
    if (state_ == State::Challenge) {
        // The first request carries no credentials, so only a 401 with a nonce leads on.
        if (a.code != 401 || a.nonce.empty()) return finish(false, a.code);
        creds_ = timeLimited(config_->secret, a.realm, expiry_, config_->user);
        nonce_ = a.nonce;
        // step() reads the credentials and nonce, so both must be set before it.
        step(State::Allocating, fresh, nowNs);
        return {Event::Send};
    }
    if (!a.success) {
        // Code 438 (stale nonce) repeats the same state with the new nonce and a fresh ID.
        if (a.code == 438 && !a.nonce.empty()) {
            nonce_ = a.nonce;
            step(state_, fresh, nowNs);
            return {Event::Send};
        }
        return finish(false, a.code);
    }
    // A success: the next request, or ready.
    const bool integrityFailure = !a.integrityOk;
    State next = State::Ready;
    // With allocateOnly the client is ready here after Allocate; without bindChannel, after
    // CreatePermission. A failed integrity check is reported but does not stop the sequence.
    switch (state_) {
        case State::Allocating:
            if (!config_->allocateOnly) next = State::Permitting;
            break;
        case State::Permitting:
            if (config_->bindChannel) next = State::Binding;
            break;
        default: break;
    }
    if (next == State::Ready) {
        end(true);
        return {Event::Ready, 0, integrityFailure};
    }
    step(next, fresh, nowNs);
    return {Event::Send, 0, integrityFailure};
}

}  // namespace zjo::bench
