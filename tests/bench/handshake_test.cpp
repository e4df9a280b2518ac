/*
 * Tests the load generator's client handshake without a network: the tests play the relay,
 * building each answer from the request the handshake has due and feeding it to onMessage(), or
 * moving a clock by hand and calling retransmit(). The usual path is an unsigned Allocate, a 401
 * challenge, a signed Allocate, CreatePermission and ChannelBind, then ready. The fixture's
 * toAllocating() goes past the challenge and succeed() answers one request after it. Transaction
 * ids are supplied by the tests, so expectRequest() can tell a new request from an old one.
 */
#include "bench/loadgen/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.hpp"

namespace zjo::bench {
namespace {

using turn::Attr;
using turn::Class;
using turn::Method;
using Event = Handshake::Event;
using State = Handshake::State;
using Bytes = std::vector<std::uint8_t>;

// Times are in nanoseconds, 1,000,000 to the millisecond.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kExpiry = 1'900'000'000;
constexpr std::string_view kRealm = "zjorvane";
const TransportAddress kPeer{*parseIp("198.18.0.10"), 9000};

// One byte repeated throughout, so two ids made from different numbers differ in every byte.
turn::TransactionId id(std::uint8_t n) {
    turn::TransactionId t{};
    t.fill(n);
    return t;
}

// The long-term key the relay derives for the client, worked out here apart
// from the client's own code.
crypto::Md5Digest relayKey(std::string_view secret, std::string_view username) {
    // The password is the base64 text of an HMAC-SHA1 over the username, keyed by the shared
    // secret: 20 bytes become 28 characters.
    const std::string password = crypto::base64(crypto::hmacSha1(crypto::bytesOf(secret), crypto::bytesOf(username)));
    // MD5 over username, realm and password joined by colons. The username has a colon of its own,
    // as in 1900000000:bench, and goes in whole.
    return crypto::md5(crypto::bytesOf(std::string(username) + ":" + std::string(kRealm) + ":" + password));
}

std::string text(const turn::MessageView& m, Attr a) {
    const auto at = m.find(a);
    // A missing attribute turns into a text that matches no expected value, so the check fails
    // readably instead of reading an empty optional.
    return at ? std::string(reinterpret_cast<const char*>(at->value.data()), at->value.size()) : "<none>";
}

// A relay's answer to `request`: an error with a code (and a nonce and realm
// when given), or a success signed with `key`.
Bytes answer(std::span<const std::uint8_t> request, int code, std::string_view nonce = {},
             std::span<const std::uint8_t> key = {}) {
    const auto r = turn::MessageView::parse(request);
    EXPECT_TRUE(r.has_value());
    const Class c = code == 0 ? Class::SuccessResponse : Class::ErrorResponse;
    // Method and transaction id are taken from the request; the id is what lets the handshake
    // match the answer.
    turn::MessageBuilder b(r->method(), c, r->transactionId());
    if (code != 0) b.addErrorCode(code);
    if (!nonce.empty()) b.addText(Attr::Realm, kRealm).addText(Attr::Nonce, nonce);
    // Added last, because the integrity code covers the attributes placed before it.
    if (!key.empty()) b.addMessageIntegrity(key);
    return std::move(b).take();
}

class HandshakeTest : public ::testing::Test {
protected:
    HandshakeTest() {
        config_.secret = "bench secret";
        config_.user = "bench";
    }
    // The request now due: its method, that it carries `tid`, and whether it is signed.
    void expectRequest(Method method, std::uint8_t tid, bool signedWithKey, std::string_view nonce = "n1") {
        const auto m = turn::MessageView::parse(hs_.request());
        // A failed ASSERT leaves just this helper; the calling test carries on with its next line.
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(m->is(method, Class::Request)) << turn::methodName(m->method());
        EXPECT_TRUE(std::equal(m->transactionId().begin(), m->transactionId().end(), id(tid).begin()));
        if (!signedWithKey) {
            EXPECT_FALSE(m->find(Attr::Username).has_value());
            EXPECT_FALSE(m->find(Attr::MessageIntegrity).has_value());
            return;
        }
        EXPECT_EQ(text(*m, Attr::Username), username_);
        EXPECT_EQ(text(*m, Attr::Realm), kRealm);
        EXPECT_EQ(text(*m, Attr::Nonce), nonce);
        // Checked against the key from relayKey(), so a wrong password, realm or hash order in the
        // client shows up here.
        EXPECT_TRUE(turn::checkMessageIntegrity(*m, key_));
    }
    // Start, then the challenge: the client's signed Allocate is due.
    void toAllocating() {
        hs_.start(kExpiry, id(1), now_);
        expectRequest(Method::Allocate, 1, false);
        EXPECT_EQ(hs_.state(), State::Challenge);
        // The challenge is unsigned, as no key is in use yet. id(2) is meant for the request this
        // answer brings about, not for the answer itself.
        const auto s = hs_.onMessage(answer(hs_.request(), 401, "n1"), id(2), now_);
        EXPECT_EQ(s.event, Event::Send);
        EXPECT_EQ(hs_.state(), State::Allocating);
        expectRequest(Method::Allocate, 2, true);
    }
    // The relay's signed success to the request now due; `next` is the ID of the request after it.
    Handshake::Step succeed(std::uint8_t next) {
        return hs_.onMessage(answer(hs_.request(), 0, {}, key_), id(next), now_);
    }

    HandshakeConfig config_;
    // Built while config_ still has its defaults. The constructor body, and tests such as the TCP
    // and raw ones, set fields afterwards and count on the handshake seeing them at start().
    Handshake hs_{config_, kPeer};
    std::int64_t now_ = 5'000 * kMs;
    const std::string username_ = std::to_string(kExpiry) + ":bench";
    // Must stay declared after username_, which it reads: members are initialised in the order of
    // declaration.
    const crypto::Md5Digest key_ = relayKey("bench secret", username_);
};

TEST_F(HandshakeTest, EachKindOfRunEndsReadyAfterItsRequests) {
    struct Case {
        const char* name;
        // allocateOnly wins over bindChannel: the third case sets both and expects no request
        // after the Allocate.
        bool bindChannel, allocateOnly;
        std::vector<Method> afterAllocate;
    };
    const Case kCases[] = {
        {"ChannelData", true, false, {Method::CreatePermission, Method::ChannelBind}},
        {"Send indications", false, false, {Method::CreatePermission}},
        {"allocations only", true, true, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        config_.bindChannel = c.bindChannel;
        config_.allocateOnly = c.allocateOnly;
        hs_ = Handshake(config_, kPeer);
        toAllocating();
        // toAllocating() uses ids 1 and 2. With ChannelData, CreatePermission then carries 3 and
        // ChannelBind 4, and the last success offers 5, which no request takes up.
        std::uint8_t tid = 3;
        for (const Method m : c.afterAllocate) {
            // Answers the request before m; m is what the success must bring on.
            const auto s = succeed(tid);
            EXPECT_EQ(s.event, Event::Send);
            EXPECT_FALSE(s.integrityFailure);
            expectRequest(m, tid++, true);
        }
        const auto s = succeed(tid);
        EXPECT_EQ(s.event, Event::Ready);
        EXPECT_FALSE(s.integrityFailure);
        EXPECT_EQ(hs_.state(), State::Ready);
        // Nothing is left to send or repeat once ready.
        EXPECT_TRUE(hs_.request().empty());
        EXPECT_EQ(hs_.peer(), kPeer);
    }
}

TEST_F(HandshakeTest, ChannelBindNamesThePeerAndTheChannel) {
    toAllocating();
    // The first success answers the Allocate, the second the CreatePermission, which leaves
    // ChannelBind due. This rests on bindChannel being on by default.
    succeed(3);
    succeed(4);
    const auto m = turn::MessageView::parse(hs_.request());
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->is(Method::ChannelBind, Class::Request));
    // The channel number fills the upper 16 bits and the lower 16 are zero: channel 0x4000 would
    // read as 0x40000000.
    EXPECT_EQ(turn::decodeUint32(m->find(Attr::ChannelNumber)->value), std::uint32_t{kChannel} << 16);
    EXPECT_EQ(turn::decodeXorAddress(m->find(Attr::XorPeerAddress)->value, m->transactionId()), kPeer);
}

TEST_F(HandshakeTest, AnswersThatEndRepeatOrAreStray) {
    struct Case {
        const char* name;
        bool atChallenge;  // the answer to the first Allocate, else to the signed one
        // A plain function pointer, so the lambdas can capture nothing and get the request and the
        // key as arguments.
        Bytes (*make)(std::span<const std::uint8_t> request, std::span<const std::uint8_t> key);
        Event event;
        int code;
        // A success whose integrity is wrong or missing is reported through this flag but does not
        // stop the run: the handshake still moves on to Permitting.
        bool integrityFailure;
        State after;
    };
    // Failed ends the run, Send goes on with a new request, and Stray leaves the state as it was.
    // The last case is shaped like ChannelData, channel 0x4000 with four bytes of data; its first
    // byte has the top bits 01, where a STUN message has 00.
    const Case kCases[] = {
        {"challenge without a nonce", true, [](auto r, auto) { return answer(r, 401); }, Event::Failed, 401, false,
         State::Failed},
        {"other error at the challenge", true, [](auto r, auto) { return answer(r, 508, "n1"); }, Event::Failed, 508,
         false, State::Failed},
        {"success at the challenge", true, [](auto r, auto) { return answer(r, 0); }, Event::Failed, 0, false,
         State::Failed},
        {"refusal", false, [](auto r, auto k) { return answer(r, 403, {}, k); }, Event::Failed, 403, false,
         State::Failed},
        {"stale nonce without a nonce", false, [](auto r, auto) { return answer(r, 438); }, Event::Failed, 438,
         false, State::Failed},
        {"success with a wrong integrity", false,
         [](auto r, auto) { return answer(r, 0, {}, crypto::bytesOf("wrong key 16 b.")); }, Event::Send, 0, true,
         State::Permitting},
        {"success without integrity", false, [](auto r, auto) { return answer(r, 0); }, Event::Send, 0, true,
         State::Permitting},
        {"another transaction", false,
         [](auto, auto k) {
             // Well formed and signed with the right key, but for id 9 while the handshake waits
             // on id 2, so the id alone makes it stray.
             const auto other = id(9);
             const turn::MessageBuilder request(Method::Allocate, Class::Request, other);
             return answer(request.bytes(), 0, {}, k);
         },
         Event::Stray, 0, false, State::Allocating},
        {"not STUN", false, [](auto, auto) { return Bytes{0x40, 0, 0, 4, 1, 2, 3, 4}; }, Event::Stray, 0, false,
         State::Allocating},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        hs_ = Handshake(config_, kPeer);
        if (c.atChallenge) hs_.start(kExpiry, id(1), now_);
        else toAllocating();
        // The request due has id 1 at the challenge and id 2 after it. The 7 appears solely where
        // the answer leads to a new request.
        const auto s = hs_.onMessage(c.make(hs_.request(), key_), id(7), now_);
        EXPECT_EQ(s.event, c.event);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.integrityFailure, c.integrityFailure);
        EXPECT_EQ(hs_.state(), c.after);
        if (c.event == Event::Send) expectRequest(Method::CreatePermission, 7, true);
    }
}

TEST_F(HandshakeTest, StaleNonceSendsTheSameRequestWithTheNewNonce) {
    toAllocating();
    // With a new nonce, 438 is not a refusal: the state stays the same, but the Allocate is signed
    // afresh and goes out under id 3.
    const auto s = hs_.onMessage(answer(hs_.request(), 438, "n2"), id(3), now_);
    EXPECT_EQ(s.event, Event::Send);
    EXPECT_EQ(hs_.state(), State::Allocating);
    expectRequest(Method::Allocate, 3, true, "n2");
}

TEST_F(HandshakeTest, UdpSendsAgainWithDoublingWaitsThenGivesUp) {
    hs_.start(kExpiry, id(1), now_);
    // Kept as a copy, so that each repeat can be compared byte for byte, transaction id included.
    const Bytes first(hs_.request().begin(), hs_.request().end());
    // Waits before each further try: 250 ms, doubling up to 2 s; the 7th try is the last.
    const std::int64_t kWaits[] = {250, 500, 1000, 2000, 2000, 2000};
    for (const std::int64_t wait : kWaits) {
        SCOPED_TRACE(wait);
        // One nanosecond early nothing is due; at the exact moment it is.
        EXPECT_EQ(hs_.retransmit(now_ + wait * kMs - 1), Event::None);
        now_ += wait * kMs;
        EXPECT_EQ(hs_.retransmit(now_), Event::Send);
        EXPECT_EQ(Bytes(hs_.request().begin(), hs_.request().end()), first) << "the same request again";
    }
    // The seventh try gets a 2 s wait of its own, so failure comes 7,750 + 2,000 = 9,750 ms after
    // the start.
    EXPECT_EQ(hs_.retransmit(now_ + 2000 * kMs - 1), Event::None);
    EXPECT_EQ(hs_.retransmit(now_ + 2000 * kMs), Event::Failed);
    EXPECT_EQ(hs_.state(), State::Failed);
    // The failure is told once; later calls have nothing to report.
    EXPECT_EQ(hs_.retransmit(now_ + 60'000 * kMs), Event::None);
    EXPECT_FALSE(hs_.end(false)) << "ended once";
}

TEST_F(HandshakeTest, TcpNeverSendsAgainAndGivesUpAfterTenSeconds) {
    config_.tcp = true;
    toAllocating();
    // now_ has not moved since start(), so the ten seconds hold whether counted from the start or
    // from the signed Allocate.
    EXPECT_EQ(hs_.retransmit(now_ + 10'000 * kMs - 1), Event::None);
    EXPECT_EQ(hs_.retransmit(now_ + 10'000 * kMs), Event::Failed);
    EXPECT_EQ(hs_.state(), State::Failed);
}

TEST_F(HandshakeTest, RawForwarderIsOneSetupMessageAndItsAcknowledgement) {
    config_.raw = true;
    hs_.start(kExpiry, id(1), now_);
    EXPECT_EQ(hs_.state(), State::Allocating);
    // Four letters, the peer's IPv4 address, then its port with the high byte first: 0x23 0x28 is
    // 9000.
    const Bytes setup{'Z', 'J', 'O', 'F', 198, 18, 0, 10, 0x23, 0x28};
    EXPECT_EQ(Bytes(hs_.request().begin(), hs_.request().end()), setup);
    // One byte too many is neither an acknowledgement nor a failure; the exact four bytes are
    // still accepted afterwards.
    EXPECT_EQ(hs_.onMessage(crypto::bytesOf("ZJOKx"), id(2), now_).event, Event::None);
    EXPECT_EQ(hs_.onMessage(crypto::bytesOf("ZJOK"), id(2), now_).event, Event::Ready);
    EXPECT_EQ(hs_.state(), State::Ready);
}

TEST_F(HandshakeTest, EndedFromOutsideOnceAndDeafAfterwards) {
    EXPECT_TRUE(hs_.end(false)) << "a client that never started can fail";
    // The first end() settles the outcome: a later one returns false and cannot turn Failed into
    // anything else.
    EXPECT_FALSE(hs_.end(true));
    EXPECT_EQ(hs_.state(), State::Failed);
    hs_ = Handshake(config_, kPeer);
    toAllocating();
    // Built before end(), which empties the request it answers. It is a valid signed success, so
    // being ignored below is due to the end alone.
    const Bytes success = answer(hs_.request(), 0, {}, key_);
    EXPECT_TRUE(hs_.end(false));
    EXPECT_TRUE(hs_.request().empty());
    EXPECT_EQ(hs_.onMessage(success, id(3), now_).event, Event::None);
    EXPECT_EQ(hs_.state(), State::Failed);
}

}  // namespace
}  // namespace zjo::bench
