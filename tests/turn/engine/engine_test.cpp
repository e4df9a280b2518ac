/*
 * Runs a TURN engine against a fake link, port chooser, random source and clock, and checks what
 * comes out: answers, relayed datagrams, log lines and counters. The fixture's helpers build on
 * one another: a request is signed with a nonce for its own 5-tuple, handed to the engine, the
 * batch is closed, and the collected answers are parsed. Peer data takes the opposite path through
 * the allocation. The settings callbacks record what they are asked, so a test can also prove that
 * an earlier check stopped the request. Time stands still unless a test moves it, which makes
 * expiry exact to the millisecond.
 */
#include "turn/engine/engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/endian.hpp"
#include "crypto/crypto.hpp"
#include "support/capture.hpp"
#include "support/fakes.hpp"
#include "support/turn_client.hpp"

namespace zjo::turn {
namespace {

using test::addr;
using test::attrTypes;
using test::Bytes;
using test::Request;

// The check callback and the signing side both derive keys from this secret, so the key the engine
// receives and the key a test signs with agree whenever username and realm agree.
constexpr std::string_view kSecret = "shared-secret";
constexpr std::string_view kRealm = "zjorvane";
// Attribute types as they stand on the wire, compared with attrTypes() in exact order. They are
// spelled out as numbers instead of being taken from Attr, so a wrong enumerator would show. The
// REALM type is called kRealmAttr because kRealm is already the realm text.
constexpr std::uint16_t kErrorCode = 0x0009, kUnknownAttributes = 0x000A, kLifetime = 0x000D,
                        kXorPeer = 0x0012, kData = 0x0013, kNonce = 0x0015, kRealmAttr = 0x0014,
                        kXorRelayed = 0x0016, kXorMapped = 0x0020, kToken = 0x0022, kIntegrity = 0x0008,
                        kFingerprint = 0x8028;

const TransportAddress kClient = addr("1.2.3.4", 5);
const TransportAddress kServer = addr("0.0.0.0", 3478);
const FiveTuple kTuple{kClient, kServer};
const std::string kFailed = "Failed to handle datagram: ";

// A peer the fake permission callback refuses.
const IpAddress kRefused = *parseIp("10.1.2.3");
// kP2 has the address of kRefused, so the permission callback turns it down, while kP1 and kP3
// pass. Tests depend on that split, and on the three having different IPs, since permissions are
// kept per IP.
const TransportAddress kP1 = addr("198.51.100.1", 7000), kP2 = addr("10.1.2.3", 7000), kP3 = addr("198.51.100.3", 7000);
// The relay's own listening address, at the fake chooser's public address,
// and a relayed port of another client at the same address.
const TransportAddress kOwn = addr("203.0.113.1", 3478), kOtherRelayed = addr("203.0.113.1", 50123);
// Used to show that a peer outside IPv4 is answered with 443 before the permission callback is
// consulted.
const TransportAddress kIpv6Peer = addr("2001:db8::7", 7000);

// Takes the bytes by value and moves them into the Message, so the result of ask() or send() can
// be passed straight in as a temporary.
test::Message view(Bytes b) { return test::Message(std::move(b)); }

// Builds the whole ERROR-CODE value: two zero bytes, the hundreds, then the rest, so 438 becomes
// {0, 0, 4, 38}. Comparing complete values with it also proves that no reason phrase follows the
// number.
Bytes errorValue(int code) {
    return Bytes{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
}

// An engine with fakes around it, one client at 1.2.3.4:5 and a clock that
// only moves when a test moves it.
class EngineTest : public ::testing::Test {
protected:
    // makeSettings() runs while engine_ is being initialised, so the members it touches directly
    // (settings_ and diag_) have to be declared before engine_, as do chooser_ and random_. The
    // callbacks also use expired_, checked_ and asked_, which are declared later; that works
    // because they are only called once a test sends something.
    EngineTest() : engine_(makeSettings(), chooser_, random_) {}

    EngineSettings& makeSettings() {
        settings_.auth.realm = std::string(kRealm);
        settings_.auth.nonceKey.fill(0x5a);
        // Stands in for the credential check. It ignores the client address and the time, so the
        // number in front of a username has no effect here: a name counts as expired only if the
        // test put it into expired_. The key is derived from the realm passed in, not from the
        // configured one.
        settings_.auth.check = [this](std::string_view user, std::string_view realm,
                                      const TransportAddress&, std::int64_t) -> std::optional<Key> {
            // Recorded before the expiry test, so refused names are listed too. An empty checked_
            // therefore proves that the engine never got as far as looking up credentials.
            checked_.emplace_back(user);
            if (expired_.contains(std::string(user))) return std::nullopt;
            return test::credentials(kSecret, user, realm).key;
        };
        settings_.permit = [this](const TransportAddress&, const IpAddress& peer) {
            // One entry for each question, including repeated ones, so tests can count how many
            // peers of a request were judged and see that a rebind asks again.
            asked_.push_back(peer);
            return !(peer.canonical() == kRefused);
        };
        settings_.ownAddress = [](const TransportAddress& peer) {
            return TransportAddress{peer.ip.canonical(), peer.port} == kOwn;
        };
        settings_.diagnostics = diag_.channel();
        return settings_;
    }

    // A nonce as the engine issues it to the client of `t`.
    std::string nonce(const FiveTuple& t = kTuple, std::int64_t ageMs = 0) const {
        // Backdates the nonce by ageMs on the wall clock. The scope ties it to the transport and
        // client address, so the nonce for one tuple does not serve another: a test with several
        // clients has to pass the tuple it sends from.
        return issueNonce(settings_.auth.nonceKey, now_.wallMs - ageMs, NonceScope{settings_.transport, t.client});
    }

    // Everything the client got back for one message.
    std::vector<Bytes> send(const Bytes& message, const FiveTuple& t = kTuple) {
        engine_.onClient(link_, t, message, now_);
        // The batch is closed before the answers are taken, while message is still alive, because
        // pending relayed data may point into it.
        endBatch(message);
        return link_.take();
    }
    // What the engine relayed must still be valid when the I/O edge ends its
    // batch: it lies within the buffer that came in.
    void endBatch(std::span<const std::uint8_t> in) {
        // The range checks come before the flushes: pending entries only refer to their bytes, and
        // once flushed they can no longer be compared with the buffer they should lie in.
        for (const auto& p : chooser_.relays().pending)
            EXPECT_TRUE(test::within(p.data, in)) << "relayed bytes outside the received buffer";
        for (const auto& p : link_.record().pending)
            EXPECT_TRUE(test::within(p, in)) << "relayed bytes outside the received buffer";
        // Both directions are flushed whichever side the data came from, so nothing pending is
        // carried over into a later call, where its buffer would be gone.
        chooser_.relays().flush();
        link_.record().flush();
    }
    // The one answer to a request, which carries the request's transaction ID.
    Bytes ask(const Request& r, const Bytes& message, const FiveTuple& t = kTuple) {
        auto out = send(message, t);
        // Anything but exactly one answer is recorded as a failure that does not stop the test. A
        // parsable Binding message is returned in its place, so the caller's view() and attribute
        // checks can go on without indexing into an empty vector.
        if (out.size() != 1) {
            ADD_FAILURE() << "expected one answer, got " << out.size();
            return Request(Method::Binding, 0).bytes();
        }
        const auto m = view(out[0]);
        EXPECT_TRUE(std::equal(r.id().begin(), r.id().end(), m.transactionId().begin()));
        return out[0];
    }
    // Signs with the current creds_, so a test changes identity by assigning creds_ first. The
    // nonce is issued for t, the same tuple the request is sent from; with any other client
    // address the answer would be a 438.
    Bytes askSigned(const Request& r, const FiveTuple& t = kTuple) { return ask(r, r.sign(creds_, nonce(t)), t); }

    // A successful Allocate; its relayed address.
    TransportAddress allocate(std::uint32_t seed, std::optional<std::uint32_t> lifetime = std::nullopt,
                              const FiveTuple& t = kTuple) {
        Request r(Method::Allocate, seed);
        r.transport();
        // Without a lifetime no LIFETIME attribute is sent, and the allocation gets the default of
        // 600 seconds. Tests that run past 600 seconds ask for 3599, the longest value granted as
        // requested.
        if (lifetime) r.lifetime(*lifetime);
        const auto answer = askSigned(r, t);
        const auto m = view(answer);
        // On failure the message shows the error code of the answer, or 0 if there is none. The
        // test goes on, with a default TransportAddress in place of the relayed one.
        EXPECT_TRUE(m.is(Method::Allocate, Class::SuccessResponse)) << test::errorCode(m).value_or(0);
        return test::xorAddress(m, Attr::XorRelayedAddress).value_or(TransportAddress{});
    }
    Bytes createPermission(std::uint32_t seed, std::initializer_list<TransportAddress> peers) {
        Request r(Method::CreatePermission, seed);
        // The peers all go into a single request, which the engine carries out whole or not at
        // all; passing several peers here is not the same as several calls.
        for (const auto& p : peers) r.peer(p);
        return askSigned(r);
    }
    Bytes channelBind(std::uint32_t seed, std::uint16_t number, const TransportAddress& peer) {
        Request r(Method::ChannelBind, seed);
        r.channel(number).peer(peer);
        return askSigned(r);
    }

    // What the client receives for a datagram from a peer.
    std::vector<Bytes> fromPeer(const TransportAddress& peer, const Bytes& data) {
        // Only the allocation of kTuple is looked up, so peer data for other clients cannot be
        // sent with this helper.
        Allocation* a = engine_.find(kTuple);
        if (a == nullptr) {
            ADD_FAILURE() << "no allocation";
            return {};
        }
        // Garbage around the data: the engine must write its own header and zero padding.
        std::vector<std::uint8_t> buf(Engine::kPeerHeadroom + kMaxClientMessage + Engine::kPeerTailroom, 0xEE);
        // The payload starts kPeerHeadroom bytes into the buffer, leaving space in front for the
        // engine's header and behind for padding. Its length is passed separately because buf is
        // larger than the datagram.
        std::copy(data.begin(), data.end(), buf.begin() + Engine::kPeerHeadroom);
        engine_.onPeer(*a, peer, buf, data.size());
        // Checked against the whole of buf, not just the payload, because the header and padding
        // written around the data are part of what is sent.
        endBatch(buf);
        return link_.take();
    }

    // Moves the clock, firing every deadline on the way as the timer would.
    void advanceTo(std::int64_t monoMs) {
        // Stops at each deadline on the way instead of jumping to the end, so entries expire in
        // order and at their exact time. From 0 to 700 s, with ends at 300 s and 600 s, expire()
        // runs at 300, at 600 and once more at 700.
        while (const auto next = engine_.nextDeadline()) {
            if (*next > monoMs) break;
            EXPECT_GE(*next, now_.monoMs) << "deadline in the past";
            // The wall clock moves by the same amount as the monotonic one. Deadlines use the
            // monotonic clock and nonces the wall clock, so both age together.
            now_.wallMs += *next - now_.monoMs;
            now_.monoMs = *next;
            engine_.expire(now_);
            if (const auto after = engine_.nextDeadline()) {
                // A deadline that is still due after expire() would make this loop run for ever,
                // so the next one must be strictly later than now.
                EXPECT_GT(*after, now_.monoMs);
            }
        }
        // Covers the stretch from the last deadline to the target. The final expire() runs even
        // when nothing is due, which shows that such a call removes nothing early.
        now_.wallMs += monoMs - now_.monoMs;
        now_.monoMs = monoMs;
        engine_.expire(now_);
    }
    // Turns seconds since the start of the test into an absolute time on the monotonic clock:
    // at(299.999) is t0_ + 299999, one millisecond before at(300).
    std::int64_t at(double seconds) const { return t0_ + static_cast<std::int64_t>(seconds * 1000); }

    // Dereferences without a check, so an allocation for kTuple must exist. It is looked up afresh
    // on each call, which avoids holding a reference to an allocation that has ended in the
    // meantime.
    Allocation& allocation() { return *engine_.find(kTuple); }

    test::DiagCapture diag_;  // before the engine, which writes to it
    EngineSettings settings_;
    test::FakeChooser chooser_;
    test::FakeRandom random_;
    Engine engine_;
    test::FakeLink link_;
    // Declared before now_, whose initialiser reads it. Because the start is not 0, a deadline
    // mistakenly stored as a bare duration would lie in the past and fail the check in
    // advanceTo().
    const std::int64_t t0_ = 5'000'000;
    Now now_{1'800'000'000'000, t0_};
    test::Credentials creds_ = test::credentials(kSecret, "1900000000:alice", kRealm);
    // Usernames the check callback treats as unknown. Tests add to it at any time, for example to
    // let a name expire after it has made an allocation.
    std::set<std::string> expired_;
    std::vector<std::string> checked_;
    std::vector<IpAddress> asked_;
};

// ---- Binding and authentication ----

TEST_F(EngineTest, BindingNeedsNoCredentialsAndCarriesFingerprint) {
    Request r(Method::Binding, 1);
    const auto answer = ask(r, r.bytes());
    const auto m = view(answer);
    EXPECT_TRUE(m.is(Method::Binding, Class::SuccessResponse));
    EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kXorMapped, kFingerprint}));
    EXPECT_EQ(test::xorAddress(m, Attr::XorMappedAddress), kClient);
    const auto fp = m.find(Attr::Fingerprint);
    ASSERT_TRUE(fp);
    // FINGERPRINT must be the last attribute: its 4-byte header and 4-byte value end exactly at
    // the end of the message. The next line recomputes it over the bytes in front of the
    // attribute.
    EXPECT_EQ(fp->offset + 8, answer.size());
    EXPECT_EQ(decodeUint32(fp->value), fingerprintOf(std::span(answer).first(fp->offset)));
    EXPECT_TRUE(diag_.raw().empty());
}

// The challenge: ERROR-CODE, NONCE, REALM in this order, nothing else.
void expectChallenge(const MessageView& m, Method method, int code, const NonceKey& key, std::int64_t nowMs,
                     const TransportAddress& client = kClient) {
    EXPECT_EQ(m.method(), static_cast<std::uint16_t>(method));
    EXPECT_EQ(m.cls(), Class::ErrorResponse);
    EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kErrorCode, kNonce, kRealmAttr}));
    EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(code));
    const std::string n = test::text(m, Attr::Nonce);
    // The nonce is checked for its form and then for its use: 80 lower-case hexadecimal digits
    // which validNonce() accepts at the current time for this client. The scope is fixed to UDP,
    // so this helper suits answers of UDP engines only.
    EXPECT_TRUE(test::onlyOf(n, test::kLowerHex, 80)) << n;
    EXPECT_TRUE(validNonce(key, n, nowMs, NonceScope{ClientTransport::Udp, client}));
    EXPECT_EQ(test::text(m, Attr::Realm), kRealm);
}

TEST_F(EngineTest, RequestsWithoutIntegrityGetTheChallenge) {
    allocate(99);  // CreatePermission and ChannelBind are judged once an allocation exists
    struct Case {
        Method method;
        Request request;
    };
    // The methods that act on an allocation appear beside Allocate because the answer must be the
    // same for them: 401 with a nonce and realm, no log line, and nothing carried out.
    Case cases[] = {
        {Method::Allocate, Request(Method::Allocate, 1)},
        {Method::Refresh, Request(Method::Refresh, 2)},
        {Method::CreatePermission, Request(Method::CreatePermission, 3)},
        {Method::ChannelBind, Request(Method::ChannelBind, 4)},
        {Method::Allocate, Request(Method::Allocate, 5)},
    };
    // These two get complete attributes, so the missing integrity is the only thing left to object
    // to.
    cases[2].request.peer(kP1);
    cases[3].request.channel(0x4001).peer(kP1);
    // MESSAGE-INTEGRITY-SHA256 alone counts as no integrity.
    cases[4].request.transport().add(Attr::MessageIntegritySha256, Bytes(32, 1));
    // The allocate() above went through the check callback, so its entry has to go before checked_
    // can prove that unsigned requests never reach it.
    checked_.clear();
    for (auto& c : cases) {
        SCOPED_TRACE(methodName(static_cast<std::uint16_t>(c.method)));
        expectChallenge(view(ask(c.request, c.request.bytes())), c.method, 401, settings_.auth.nonceKey,
                        now_.wallMs);
    }
    EXPECT_TRUE(diag_.raw().empty());
    EXPECT_TRUE(checked_.empty());
    // The CreatePermission and ChannelBind above named kP1; neither may leave a permission behind
    // when it is only challenged.
    EXPECT_EQ(allocation().permissionCount(), 0u);
}

TEST_F(EngineTest, InvalidNoncesGet438WithAFreshNonce) {
    const auto& key = settings_.auth.nonceKey;
    std::string forged = nonce();
    // Swaps the last digit for another valid hexadecimal one, so the nonce keeps its length and
    // alphabet and can fail only on its content.
    forged.back() = forged.back() == 'a' ? 'b' : 'a';
    NonceKey other;
    other.fill(0x11);
    struct Case {
        const char* name;
        std::string nonce;
    };
    // Four ways for a nonce to be refused. With the 59 minutes accepted in the next test, the 61
    // minutes here place the limit on a nonce's age between the two.
    const Case kCases[] = {
        {"61 minutes old", nonce(kTuple, 61 * 60'000)},
        {"forged", forged},
        {"from another engine", issueNonce(other, now_.wallMs, NonceScope{ClientTransport::Udp, kClient})},
        {"not hexadecimal", "not a nonce"},
    };
    std::uint32_t seed = 10;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // An expired username as well: the nonce is judged first.
        const auto stale = test::credentials(kSecret, "1000:old", kRealm);
        expired_.insert(stale.username);
        Request r(Method::Allocate, ++seed);
        r.transport();
        const auto answer = ask(r, r.sign(stale, c.nonce));
        const auto m = view(answer);
        expectChallenge(m, Method::Allocate, 438, key, now_.wallMs);
        EXPECT_NE(test::text(m, Attr::Nonce), c.nonce);
    }
    // Although each request carried an expired username, the callback was never asked: the nonce
    // is judged before the username, and the client gets a 438 it can retry from, not a 400.
    EXPECT_TRUE(checked_.empty());
    EXPECT_TRUE(diag_.raw().empty());
}

TEST_F(EngineTest, AcceptedNonces) {
    // Nonces are issued in lower case; this makes the upper-case spelling, which has to be
    // accepted as the same nonce.
    const auto upper = [](std::string n) {
        for (auto& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return n;
    };
    const FiveTuple kTuples[] = {{addr("1.2.3.4", 101), kServer}, {addr("1.2.3.4", 102), kServer},
                                 {addr("::ffff:1.2.3.4", 103), kServer}};
    const std::string kNonces[] = {upper(nonce(kTuples[0])), nonce(kTuples[1], 59 * 60'000),
                                   nonce({addr("1.2.3.4", 103), kServer})};
    for (std::size_t i = 0; i < std::size(kNonces); ++i) {
        const auto& n = kNonces[i];
        const auto& t = kTuples[i];
        SCOPED_TRACE(n);
        Request r(Method::Allocate, static_cast<std::uint32_t>(100 + i));
        r.transport();
        const auto m = view(ask(r, r.sign(creds_, n), t));
        EXPECT_TRUE(m.is(Method::Allocate, Class::SuccessResponse));
    }
}

// A nonce issued to another transport address (a forged source carrying a
// nonce fetched at the attacker's own) is challenged, and the challenge
// carries a nonce for the address the request came from.
TEST_F(EngineTest, ANonceIssuedToAnotherTransportAddressDraws438WithOneForItsOwn) {
    struct Case {
        const char* name;
        NonceScope issuedTo;
    };
    // Each entry differs from the client's real scope in one part only: the transport, the IP or
    // the port. That way each part is shown to count by itself.
    const Case kCases[] = {
        {"over TCP", {ClientTransport::Tcp, kClient}},
        {"to another IP", {ClientTransport::Udp, addr("1.2.3.5", 5)}},
        {"to another port", {ClientTransport::Udp, addr("1.2.3.4", 6)}},
    };
    std::uint32_t seed = 20;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Request r(Method::Allocate, ++seed);
        r.transport();
        const auto m = view(ask(r, r.sign(creds_, issueNonce(settings_.auth.nonceKey, now_.wallMs, c.issuedTo))));
        expectChallenge(m, Method::Allocate, 438, settings_.auth.nonceKey, now_.wallMs, kClient);
        EXPECT_EQ(engine_.find(kTuple), nullptr);
    }
    EXPECT_TRUE(checked_.empty());
    // One StaleNonce per case. The same counter serves nonces that are too old and nonces issued
    // for another scope.
    EXPECT_EQ(counterAt(engine_.stats().authFailures, AuthFailure::StaleNonce).value(), std::size(kCases));
    // One more round trip with the nonce of the challenge, and it is carried out.
    allocate(30);
}

// The relay's own listening address as a client: whatever it sends draws no
// answer and no line, and is counted; another port of that address (a
// relayed port) is an ordinary client.
TEST_F(EngineTest, MessagesFromTheRelaysOwnListeningAddressAreDropped) {
    const FiveTuple own{kOwn, kServer}, relayed{kOtherRelayed, kServer};
    Request binding(Method::Binding, 1), bare(Method::Allocate, 2), signedAlloc(Method::Allocate, 3);
    bare.transport();
    signedAlloc.transport();
    // Covers the different kinds of input: a request answered without credentials, one that would
    // be challenged, one that would succeed, ChannelData and a fragment too short to decode.
    const Bytes kMessages[] = {binding.bytes(), bare.bytes(), signedAlloc.sign(creds_, nonce(own)),
                               test::channelData(0x4001, Bytes{1}), Bytes{0, 1, 0}};
    for (const auto& message : kMessages) EXPECT_TRUE(send(message, own).empty());
    EXPECT_EQ(engine_.find(own), nullptr);
    EXPECT_TRUE(checked_.empty());
    EXPECT_TRUE(diag_.raw().empty());
    // Five messages give five OwnAddress drops and no Malformed one, although {0, 1, 0} cannot be
    // decoded: the source address is tested before the content is looked at.
    EXPECT_EQ(counterAt(engine_.stats().dropped, Drop::OwnAddress).value(), std::size(kMessages));
    EXPECT_EQ(counterAt(engine_.stats().dropped, Drop::Malformed).value(), 0u);
    EXPECT_TRUE(view(ask(binding, binding.bytes(), relayed)).is(Method::Binding, Class::SuccessResponse));
}

// Unauthenticated answers to one source address over UDP: the burst, then
// one per interval; a source at another IP address has its own budget, one
// at another port of the same IP shares it; a TCP entrance has none.
TEST_F(EngineTest, UnauthenticatedAnswersToOneSourceStopAtItsBudget) {
    struct Kind {
        const char* name;
        std::function<Bytes(std::uint32_t, const FiveTuple&)> make;
    };
    // Each kind yields an answer sent before the client has proved its credentials: success for
    // Binding, 401, 438, and 400 for a wrong key. They are built from a seed and a tuple because
    // the nonce must fit the sender.
    const Kind kKinds[] = {
        {"Binding", [](std::uint32_t seed, const FiveTuple&) { return Request(Method::Binding, seed).bytes(); }},
        {"Allocate without credentials",
         [](std::uint32_t seed, const FiveTuple&) {
             Request r(Method::Allocate, seed);
             r.transport();
             return r.bytes();
         }},
        {"Refresh without credentials",
         [](std::uint32_t seed, const FiveTuple&) { return Request(Method::Refresh, seed).bytes(); }},
        {"forged nonce",
         [this](std::uint32_t seed, const FiveTuple& t) {
             std::string forged = nonce(t);
             forged.back() = forged.back() == 'a' ? 'b' : 'a';
             Request r(Method::Allocate, seed);
             r.transport();
             return r.sign(creds_, forged);
         }},
        {"wrong key",
         [this](std::uint32_t seed, const FiveTuple& t) {
             Request r(Method::Allocate, seed);
             r.transport();
             return r.signWith(creds_, nonce(t), Bytes(16, 0));
         }},
    };
    constexpr std::uint32_t kPerSecond = 10, kBurst = 4;  // one answer each 100 ms
    // Each kind gets new engines and so a full budget. now_ is carried on from one kind to the
    // next, which does no harm because only differences in monotonic time matter here; the wall
    // clock stays put, so the nonces stay fresh.
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.name);
        EngineSettings es = settings_;
        es.answersPerSecond = kPerSecond;
        es.answerBurst = kBurst;
        Engine udp(es, chooser_, random_);
        es.transport = ClientTransport::Tcp;
        Engine tcp(es, chooser_, random_);
        const FiveTuple flooder{addr("192.0.2.1", 1000), kServer}, samePortless{addr("192.0.2.1", 1001), kServer},
            other{addr("192.0.2.2", 1000), kServer};
        std::uint32_t seed = 0;
        // Calls the given engine directly, since send() is tied to engine_. Nothing is relayed
        // here, so there is no batch to close. A new seed for each message means that no request
        // is a retransmission.
        const auto answers = [&](Engine& e, const FiveTuple& t, int n) {
            std::size_t got = 0;
            for (int i = 0; i < n; ++i) {
                e.onClient(link_, t, k.make(++seed, t), now_);
                got += link_.take().size();
            }
            return got;
        };
        EXPECT_EQ(answers(udp, flooder, 3), 3u);
        EXPECT_EQ(answers(udp, samePortless, 5), 1u);  // the fourth of the burst, then nothing
        EXPECT_EQ(counterAt(udp.stats().dropped, Drop::AnswerBudget).value(), 4u);
        EXPECT_EQ(answers(udp, other, kBurst), kBurst);
        EXPECT_EQ(answers(tcp, flooder, 20), 20u);
        // One millisecond short of the 100 ms interval, so nothing has been regained yet. The
        // refused attempt does not restart the wait either: one millisecond later an answer goes
        // out.
        now_.monoMs += 99;
        EXPECT_EQ(answers(udp, flooder, 1), 0u);
        now_.monoMs += 1;
        EXPECT_EQ(answers(udp, flooder, 2), 1u);  // one interval: one answer
        now_.monoMs += 10'000;
        EXPECT_EQ(answers(udp, flooder, 10), kBurst);  // full again, no more than the burst
        EXPECT_EQ(counterAt(udp.stats().dropped, Drop::AnswerBudget).value(), 4u + 1 + 1 + 6);
        EXPECT_EQ(counterAt(tcp.stats().dropped, Drop::AnswerBudget).value(), 0u);
    }
    // Answers over budget write no line either; each 400 for the wrong key
    // sent over UDP writes one (over TCP the UDP nonce draws a 438).
    EXPECT_EQ(diag_.messages().size(), std::size_t{3 + 1 + kBurst + 1 + kBurst});
}

// The table is a fixed set of slots: no source gets a fresh bucket, however
// many other sources come after it.
TEST(AnswerBudget, ASpentSourceStaysSpentWhileManyOthersCome) {
    // One answer per second with a burst of two: the first two calls at time 0 succeed and the
    // third fails.
    AnswerBudget budget(1, 2, 12345);
    const IpAddress victim = IpAddress::v4(192, 0, 2, 1);
    EXPECT_TRUE(budget.take(victim, 0));
    EXPECT_TRUE(budget.take(victim, 0));
    EXPECT_FALSE(budget.take(victim, 0));
    for (std::uint32_t i = 0; i < 20'000; ++i) {
        const IpAddress other = IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                              static_cast<std::uint8_t>(i));
        (void)budget.take(other, 0);
        EXPECT_LT(budget.slotOf(other), AnswerBudget::kSlots);
    }
    // At 999 ms the budget is still spent, and at 1000 ms there is one answer again. Neither the
    // many other sources nor the refused call at 999 moves that moment.
    EXPECT_FALSE(budget.take(victim, 999));
    EXPECT_TRUE(budget.take(victim, 1000));
    // The IPv4-mapped form is the same source.
    EXPECT_EQ(budget.slotOf(*parseIp("::ffff:192.0.2.1")), budget.slotOf(victim));
    // No limit: every answer goes.
    AnswerBudget none(0, 0, 1);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(none.take(victim, 0));
}

// One username's allocations over two engines (two loops, or the UDP and the
// TCP entrance): the quota's allocation is allowed, the next is refused with
// a signed 486 and opens no socket, and every way an allocation ends gives
// its place back.
TEST_F(EngineTest, AllocationQuotaHoldsAcrossEnginesAndIsFreedByEveryEnd) {
    // One quota object shared by two engines, which is why the count of a username spans both. It
    // is held by shared_ptr and can be asked directly with held().
    const auto quota = std::make_shared<AllocationQuota>(3);
    EngineSettings es = settings_;
    es.quota = quota;
    Engine first(es, chooser_, random_);
    es.transport = ClientTransport::Tcp;
    Engine second(es, chooser_, random_);
    std::uint32_t seed = 0;
    const auto allocateOn = [&](Engine& e, std::uint16_t port, const test::Credentials& who = {}) {
        const auto& c = who.username.empty() ? creds_ : who;
        const FiveTuple t{addr("192.0.2.1", port), kServer};
        Request r(Method::Allocate, ++seed);
        r.transport();
        const auto scope = NonceScope{e.settings().transport, t.client};
        e.onClient(link_, t, r.sign(c, issueNonce(settings_.auth.nonceKey, now_.wallMs, scope)), now_);
        auto out = link_.take();
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? Request(Method::Binding, 0).bytes() : out[0];
    };
    // Gives 0 when the message has no error code, so a result of 0 stands for success.
    const auto code = [](const Bytes& b) { return test::errorCode(view(b)).value_or(0); };
    EXPECT_EQ(code(allocateOn(first, 1)), 0);
    EXPECT_EQ(code(allocateOn(second, 2)), 0);
    EXPECT_EQ(code(allocateOn(first, 3)), 0);
    EXPECT_EQ(quota->held(creds_.username), 3u);
    // Three allocations are held now. The number of open relay sockets is remembered to prove that
    // a refusal opens none, not even briefly for later closing.
    const std::size_t sockets = chooser_.relays().open.size();
    diag_.setLevel(log::Level::Info);
    // Both engines must refuse, although first holds two of the three allocations and second only
    // one: the shared count decides. The 486 is signed, because by then the credentials have been
    // verified.
    for (Engine* e : {&first, &second}) {
        const auto refused = view(allocateOn(*e, 4));
        EXPECT_EQ(test::errorCode(refused), 486);
        EXPECT_EQ(attrTypes(refused), (std::vector<std::uint16_t>{kErrorCode, kIntegrity}));
        EXPECT_TRUE(checkMessageIntegrity(refused, creds_.key));
        EXPECT_EQ(e->stats().quotaReached.value(), 1u);
    }
    EXPECT_EQ(chooser_.relays().open.size(), sockets);
    EXPECT_EQ(diag_.messages("INFO"),
              std::vector<std::string>(
                  2, "allocation quota reached: client 192.0.2.1:4 username \"1900000000:alice\" holds 3 allocations"));
    // Called without a level, messages() does not return the two information lines above. Reaching
    // the quota is thus not reported as an error.
    EXPECT_TRUE(diag_.messages().empty());
    // Another username has its own quota.
    EXPECT_EQ(code(allocateOn(first, 5, test::credentials(kSecret, "1900000000:bob", kRealm))), 0);
    EXPECT_EQ(quota->held(creds_.username), 3u);

    // A Refresh of 0 frees a place; so does an allocation that could not be
    // made (no free port), which never holds one.
    Request end(Method::Refresh, ++seed);
    end.lifetime(0);
    const FiveTuple t1{addr("192.0.2.1", 1), kServer};
    first.onClient(link_, t1, end.sign(creds_, issueNonce(settings_.auth.nonceKey, now_.wallMs,
                                                          NonceScope{ClientTransport::Udp, t1.client})), now_);
    // Takes the answer to the Refresh off the link; otherwise the next allocateOn() would find two
    // messages and fail its check for exactly one.
    link_.take();
    EXPECT_EQ(quota->held(creds_.username), 2u);
    // The place has to be given back when no port is found. After the 508 the count is still 2,
    // and the next attempt from the same port succeeds and brings it to 3, so first must refuse
    // port 7.
    chooser_.failWith = "turn: max retries exceeded";
    EXPECT_EQ(code(allocateOn(second, 6)), 508);
    chooser_.failWith.reset();
    EXPECT_EQ(quota->held(creds_.username), 2u);
    EXPECT_EQ(code(allocateOn(second, 6)), 0);
    EXPECT_EQ(code(allocateOn(first, 7)), 486);
    // The lifetime running out, the client's connection closing, and the
    // entrance closing free the rest.
    const FiveTuple t2{addr("192.0.2.1", 2), kServer};
    // Three are held here: port 3 on first, ports 2 and 6 on second. Closing the connection of
    // port 2 leaves two, the expiry on first ends port 3, and closeAll() on second ends port 6.
    second.onClientGone(t2, now_);
    EXPECT_EQ(quota->held(creds_.username), 2u);
    now_.monoMs += kDefaultLifetimeS * 1000;
    // Only first is told the time. The allocation of port 6 on second therefore keeps its place
    // until closeAll(), while bob's allocation, also on first, ends here together with port 3.
    first.expire(now_);
    EXPECT_EQ(quota->held(creds_.username), 1u);
    second.closeAll(now_);
    EXPECT_EQ(quota->held(creds_.username), 0u);
    EXPECT_EQ(quota->held("1900000000:bob"), 0u);
}

TEST_F(EngineTest, CredentialFailuresGet400WithTheirCause) {
    const auto good = nonce();
    Bytes wrongKey(16, 0);
    struct Case {
        const char* name;
        Bytes message;
        std::string cause;
    };
    const auto alloc = [](std::uint32_t seed) {
        Request r(Method::Allocate, seed);
        r.transport();
        return r;
    };
    const auto expiredUser = test::credentials(kSecret, "1000:bob", kRealm);
    expired_.insert(expiredUser.username);
    // A username that would forge a line of its own on the operator's console.
    const auto forgingUser =
        test::credentials(kSecret, "1000:x\nturn ERROR: 2026/12/21 09:00:00 \x1b[2Jforged \"quoted\"", kRealm);
    expired_.insert(forgingUser.username);
    // MESSAGE-INTEGRITY carries a 20-byte HMAC-SHA1. With 19 bytes the attribute is present but
    // cannot match, so the result is a failed check and not a missing attribute or a challenge.
    const auto shortMi = [&] {
        auto b = MessageBuilder::resume(alloc(5).bytes());
        b.addText(Attr::Username, creds_.username).addText(Attr::Realm, kRealm).addText(Attr::Nonce, good);
        b.add(Attr::MessageIntegrity, Bytes(19, 0));
        return std::move(b).take();
    };
    // Leaves out a single attribute but signs with the right key, so the integrity would hold and
    // only the missing attribute can be the cause. With the integrity present, a missing NONCE
    // gives 400; without any integrity the answer would be the 401 challenge.
    const auto without = [&](std::uint32_t seed, Attr skip) {
        auto b = MessageBuilder::resume(alloc(seed).bytes());
        if (skip != Attr::Username) b.addText(Attr::Username, creds_.username);
        if (skip != Attr::Realm) b.addText(Attr::Realm, kRealm);
        if (skip != Attr::Nonce) b.addText(Attr::Nonce, good);
        b.addMessageIntegrity(creds_.key);
        return std::move(b).take();
    };
    // The causes appear in the log only; the client sees the same bare 400 each time. In the
    // expected text for the username with a line break, the raw string holds literal backslashes:
    // the log must print \n and \x1b as visible characters and stay on one line.
    const Case kCases[] = {
        {"integrity without NONCE", without(1, Attr::Nonce), "attribute not found"},
        {"no REALM", without(2, Attr::Realm), "attribute not found"},
        {"no USERNAME", without(3, Attr::Username), "attribute not found"},
        {"expired username", alloc(4).sign(expiredUser, good), "no such user exists \"1000:bob\""},
        {"username with a line break and escapes", alloc(7).sign(forgingUser, good),
         R"(no such user exists "1000:x\nturn ERROR: 2026/12/21 09:00:00 \x1b[2Jforged \"quoted\"")"},
        {"integrity with another key", alloc(6).signWith(creds_, good, wrongKey), "integrity check failed"},
        {"integrity of 19 bytes", shortMi(), "integrity check failed"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.clear();
        const auto out = send(c.message);
        ASSERT_EQ(out.size(), 1u);
        const auto m = view(out[0]);
        EXPECT_TRUE(m.is(Method::Allocate, Class::ErrorResponse));
        // The 400 carries no MESSAGE-INTEGRITY, and no NONCE or REALM either, so it does not work
        // as a new challenge.
        EXPECT_EQ(attrTypes(m), std::vector<std::uint16_t>{kErrorCode});
        EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(400));
        EXPECT_EQ(diag_.messages(),
                  std::vector<std::string>{kFailed + "failed to handle Allocate-request from 1.2.3.4:5: " + c.cause});
    }
    EXPECT_EQ(engine_.allocationCount(), 0u);
}

TEST_F(EngineTest, TheFirstIntegrityCounts) {
    // Builds a request with two MESSAGE-INTEGRITY attributes, one made with the right key and one
    // with a wrong key, in either order. The explicit span gives both branches of the conditional
    // a common type.
    const auto withTwo = [&](std::uint32_t seed, bool firstGood) {
        Request r(Method::Allocate, seed);
        r.transport();
        auto b = MessageBuilder::resume(r.bytes());
        b.addText(Attr::Username, creds_.username).addText(Attr::Realm, kRealm).addText(Attr::Nonce, nonce());
        const Bytes wrong(16, 7);
        b.addMessageIntegrity(firstGood ? std::span<const std::uint8_t>(creds_.key) : wrong);
        b.addMessageIntegrity(firstGood ? wrong : std::span<const std::uint8_t>(creds_.key));
        return std::move(b).take();
    };
    // With the wrong one first the answer is 400 although a valid one follows; with the right one
    // first the wrong one behind it is ignored. Anything after the first integrity is not covered
    // by it and must not influence the outcome.
    const auto bad = view(send(withTwo(1, false)).at(0));
    EXPECT_EQ(test::value(bad, Attr::ErrorCode), errorValue(400));
    const auto good = view(send(withTwo(2, true)).at(0));
    EXPECT_TRUE(good.is(Method::Allocate, Class::SuccessResponse));
}

TEST_F(EngineTest, RealmOtherThanConfiguredServesWhenSignedWithIt) {
    // allocate() signs with creds_, so the request now names the realm "elsewhere" and uses a key
    // derived from it. It succeeds only if the engine hands the realm of the request to the check
    // callback, not the configured one.
    creds_ = test::credentials(kSecret, creds_.username, "elsewhere");
    allocate(1);
    EXPECT_EQ(engine_.allocationCount(), 1u);
}

// ---- Allocate ----

TEST_F(EngineTest, AllocateSuccessAndRetransmission) {
    Request r(Method::Allocate, 1);
    r.transport();
    const auto answer = askSigned(r);
    const auto m = view(answer);
    ASSERT_TRUE(m.is(Method::Allocate, Class::SuccessResponse));
    // The order of the attributes is part of the check. MESSAGE-INTEGRITY stands last because it
    // covers what comes before it.
    EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kXorRelayed, kLifetime, kXorMapped, kIntegrity}));
    EXPECT_EQ(test::xorAddress(m, Attr::XorRelayedAddress), addr("203.0.113.1", 50000));
    EXPECT_EQ(test::uint32Of(m, Attr::Lifetime), 600u);
    EXPECT_EQ(test::xorAddress(m, Attr::XorMappedAddress), kClient);
    EXPECT_TRUE(checkMessageIntegrity(m, creds_.key));
    EXPECT_EQ(chooser_.relays().open, std::multiset<std::uint16_t>{50000});

    // The same transaction again, signed by another valid username: the
    // same answer, its integrity made with the new key.
    const auto other = test::credentials(kSecret, "1950000000:alice", kRealm);
    const auto again = view(ask(r, r.sign(other, nonce())));
    ASSERT_TRUE(again.is(Method::Allocate, Class::SuccessResponse));
    EXPECT_EQ(attrTypes(again), attrTypes(m));
    EXPECT_EQ(test::xorAddress(again, Attr::XorRelayedAddress), addr("203.0.113.1", 50000));
    EXPECT_TRUE(checkMessageIntegrity(again, other.key));
    // The port chooser was asked only once, so the repeated request was answered from the existing
    // allocation. Without this a client that lost the first answer would get a second port or a
    // 437.
    EXPECT_EQ(chooser_.calls.size(), 1u);
    EXPECT_TRUE(diag_.raw().empty());

    // A new transaction from the same 5-tuple, even one without REQUESTED-TRANSPORT.
    Request second(Method::Allocate, 2);
    // The request lacks REQUESTED-TRANSPORT, which alone would give 400. Getting 437 shows that
    // the existing allocation is looked for before the attributes are judged.
    const auto mismatch = view(askSigned(second));
    EXPECT_EQ(attrTypes(mismatch), std::vector<std::uint16_t>{kErrorCode});
    EXPECT_EQ(test::value(mismatch, Attr::ErrorCode), errorValue(437));
    EXPECT_EQ(diag_.messages(), std::vector<std::string>{kFailed +
                                                         "failed to handle Allocate-request from 1.2.3.4:5: relay "
                                                         "already allocated for 5-TUPLE"});
    EXPECT_EQ(engine_.allocationCount(), 1u);
}

TEST_F(EngineTest, AllocateRequestsInTheOrderOfTheirTests) {
    struct Case {
        const char* name;
        std::function<void(Request&)> build;
        int code;                        // 0: success
        std::string cause;               // of the error line
        std::uint32_t lifetime = 600;    // granted, on success
        bool chooserFails = false;
        bool token = false;              // a RESERVATION-TOKEN in the answer, on success
    };
    const std::uint8_t token[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const std::uint8_t evenFlag[1] = {0x80};
    // Together the cases fix the order of the tests: REQUESTED-TRANSPORT present and well formed,
    // its protocol, DONT-FRAGMENT, address family, EVEN-PORT together with RESERVATION-TOKEN, then
    // a lifetime of 0, then the port. Optional attributes of the wrong size count as absent. A
    // LIFETIME of 3600 falls back to 600, while 3599 is granted as it is.
    const Case kCases[] = {
        {"no REQUESTED-TRANSPORT", [](Request&) {}, 400, "attribute not found"},
        {"REQUESTED-TRANSPORT of 3 bytes",
         [](Request& r) { r.add(Attr::RequestedTransport, Bytes{17, 0, 0}); }, 400, "attribute size is invalid"},
        {"protocol 1", [](Request& r) { r.transport(1); }, 442, "RequestedTransport must be UDP or TCP"},
        {"protocol 6 relays UDP", [](Request& r) { r.transport(6); }, 0, ""},
        {"DONT-FRAGMENT", [](Request& r) { r.transport().add(Attr::DontFragment, Bytes{}); }, 420,
         "no support for DONT-FRAGMENT"},
        {"EVEN-PORT and RESERVATION-TOKEN",
         [&](Request& r) { r.transport().add(Attr::EvenPort, evenFlag).add(Attr::ReservationToken, token); }, 400,
         "Request must not contain RESERVATION-TOKEN and EVEN-PORT"},
        {"malformed EVEN-PORT counts as absent",
         [&](Request& r) { r.transport().add(Attr::EvenPort, Bytes{0, 0}).add(Attr::ReservationToken, token); }, 0,
         ""},
        {"RESERVATION-TOKEN alone is ignored", [&](Request& r) { r.transport().add(Attr::ReservationToken, token); },
         0, ""},
        {"EVEN-PORT with a malformed RESERVATION-TOKEN counts as alone",
         [&](Request& r) { r.transport().add(Attr::EvenPort, evenFlag).add(Attr::ReservationToken, Bytes(7, 'a')); }, 0,
         "", 600, false, true},
        // Relayed addresses are IPv4 only.
        {"REQUESTED-ADDRESS-FAMILY IPv4",
         [](Request& r) { r.transport().add(Attr::RequestedAddressFamily, Bytes{0x01, 0, 0, 0}); }, 0, ""},
        {"REQUESTED-ADDRESS-FAMILY IPv6",
         [](Request& r) { r.transport().add(Attr::RequestedAddressFamily, Bytes{0x02, 0, 0, 0}); }, 440,
         "RequestedAddressFamily must be IPv4"},
        {"REQUESTED-ADDRESS-FAMILY 3",
         [](Request& r) { r.transport().add(Attr::RequestedAddressFamily, Bytes{0x03, 0, 0, 0}); }, 440,
         "RequestedAddressFamily must be IPv4"},
        {"REQUESTED-ADDRESS-FAMILY of 1 byte counts as absent",
         [](Request& r) { r.transport().add(Attr::RequestedAddressFamily, Bytes{0x02}); }, 0, ""},
        {"REQUESTED-ADDRESS-FAMILY IPv6 with DONT-FRAGMENT",
         [](Request& r) {
             r.transport().add(Attr::DontFragment, Bytes{}).add(Attr::RequestedAddressFamily, Bytes{0x02, 0, 0, 0});
         },
         420, "no support for DONT-FRAGMENT"},
        {"REQUESTED-ADDRESS-FAMILY IPv6 with EVEN-PORT and RESERVATION-TOKEN",
         [&](Request& r) {
             r.transport()
                 .add(Attr::RequestedAddressFamily, Bytes{0x02, 0, 0, 0})
                 .add(Attr::EvenPort, evenFlag)
                 .add(Attr::ReservationToken, token);
         },
         440, "RequestedAddressFamily must be IPv4"},
        {"LIFETIME 3600", [](Request& r) { r.transport().lifetime(3600); }, 0, "", 600},
        {"LIFETIME 3599", [](Request& r) { r.transport().lifetime(3599); }, 0, "", 3599},
        {"LIFETIME 30", [](Request& r) { r.transport().lifetime(30); }, 0, "", 30},
        {"LIFETIME of 2 bytes", [](Request& r) { r.transport().add(Attr::Lifetime, Bytes{0, 30}); }, 0, "", 600},
        {"LIFETIME 0", [](Request& r) { r.transport().lifetime(0); }, 508,
         "allocations must not be created with a lifetime of 0"},
        {"no free port", [](Request& r) { r.transport(); }, 508, "turn: max retries exceeded", 600, true},
        // Each attribute counts at its first occurrence.
        {"LIFETIME 30 then 100", [](Request& r) { r.transport().lifetime(30).lifetime(100); }, 0, "", 30},
        {"protocol 17 then 1", [](Request& r) { r.transport(17).transport(1); }, 0, ""},
        {"protocol 1 then 17", [](Request& r) { r.transport(1).transport(17); }, 442,
         "RequestedTransport must be UDP or TCP"},
        // Two faults at once: the earlier test decides.
        {"no REQUESTED-TRANSPORT and DONT-FRAGMENT", [](Request& r) { r.add(Attr::DontFragment, Bytes{}); }, 400,
         "attribute not found"},
        {"protocol 1 and DONT-FRAGMENT", [](Request& r) { r.transport(1).add(Attr::DontFragment, Bytes{}); }, 442,
         "RequestedTransport must be UDP or TCP"},
        {"DONT-FRAGMENT and EVEN-PORT with RESERVATION-TOKEN",
         [&](Request& r) {
             r.transport().add(Attr::EvenPort, evenFlag).add(Attr::ReservationToken, token).add(Attr::DontFragment,
                                                                                                Bytes{});
         },
         420, "no support for DONT-FRAGMENT"},
        {"EVEN-PORT with RESERVATION-TOKEN and LIFETIME 0",
         [&](Request& r) { r.transport().lifetime(0).add(Attr::EvenPort, evenFlag).add(Attr::ReservationToken, token); },
         400, "Request must not contain RESERVATION-TOKEN and EVEN-PORT"},
        {"LIFETIME 0 and no free port", [](Request& r) { r.transport().lifetime(0); }, 508,
         "allocations must not be created with a lifetime of 0", 600, true},
    };
    std::uint16_t port = 1000;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.clear();
        // Set for each case and also cleared for each case, so a failing chooser does not leak
        // into the next one.
        chooser_.failWith = c.chooserFails ? std::optional<std::string>("turn: max retries exceeded") : std::nullopt;
        // A new client port for each case, used as the seed as well. Successful cases leave their
        // allocations standing, and reusing a 5-tuple would turn later cases into 437.
        const FiveTuple t{addr("1.2.3.4", ++port), kServer};
        Request r(Method::Allocate, port);
        c.build(r);
        const auto answer = askSigned(r, t);
        const auto m = view(answer);
        if (c.code == 0) {
            EXPECT_TRUE(m.is(Method::Allocate, Class::SuccessResponse));
            if (c.token) {
                EXPECT_EQ(attrTypes(m),
                          (std::vector<std::uint16_t>{kXorRelayed, kLifetime, kXorMapped, kToken, kIntegrity}));
                EXPECT_TRUE(test::onlyOf(test::text(m, Attr::ReservationToken), test::kLetters, 8));
                EXPECT_EQ(test::xorAddress(m, Attr::XorRelayedAddress)->port % 2, 0);
            } else {
                EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kXorRelayed, kLifetime, kXorMapped, kIntegrity}));
            }
            EXPECT_EQ(test::uint32Of(m, Attr::Lifetime), c.lifetime);
            EXPECT_TRUE(checkMessageIntegrity(m, creds_.key));
            // An assertion that ends the test, since the lines below it only make sense with an
            // allocation. A granted allocation also has to have set a deadline, or it would never
            // expire.
            ASSERT_NE(engine_.find(t), nullptr);
            EXPECT_EQ(engine_.nextDeadline().has_value(), true);
            EXPECT_TRUE(diag_.raw().empty());
            continue;
        }
        EXPECT_TRUE(m.is(Method::Allocate, Class::ErrorResponse));
        EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(c.code));
        if (c.code == 420) {
            EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kErrorCode, kUnknownAttributes}));
            // UNKNOWN-ATTRIBUTES lists the one type the engine objects to: 0x001A, DONT-FRAGMENT.
            EXPECT_EQ(test::value(m, Attr::UnknownAttributes), (Bytes{0x00, 0x1A}));
        } else {
            EXPECT_EQ(attrTypes(m), std::vector<std::uint16_t>{kErrorCode});
        }
        EXPECT_EQ(engine_.find(t), nullptr);
        EXPECT_EQ(diag_.messages(), std::vector<std::string>{kFailed + "failed to handle Allocate-request from " +
                                                             t.client.toString() + ": " + c.cause});
    }
}

TEST_F(EngineTest, EvenPortIsOneChoiceOfAnEvenPortWithALetterToken) {
    // The fake chooser is offered 50001, 50003, 50004 and 50006. The expected port is 50004, the
    // first even one, and the odd ones passed over must not stay open.
    chooser_.script = {50001, 50003, 50004, 50006};
    Request r(Method::Allocate, 1);
    // Here the flag byte of EVEN-PORT is 0x00 and the answer still carries a RESERVATION-TOKEN,
    // just as it does with 0x80 in the table above.
    r.transport().add(Attr::EvenPort, Bytes{0x00});
    const auto m = view(askSigned(r));
    ASSERT_TRUE(m.is(Method::Allocate, Class::SuccessResponse));
    EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kXorRelayed, kLifetime, kXorMapped, kToken, kIntegrity}));
    EXPECT_EQ(test::xorAddress(m, Attr::XorRelayedAddress), addr("203.0.113.1", 50004));
    EXPECT_TRUE(test::onlyOf(test::text(m, Attr::ReservationToken), test::kLetters, 8));
    EXPECT_TRUE(checkMessageIntegrity(m, creds_.key));
    // No probe sockets: the chooser is asked once, for an even port, which
    // the allocation keeps.
    ASSERT_EQ(chooser_.calls.size(), 1u);
    EXPECT_EQ(chooser_.calls[0].parity, PortParity::Even);
    EXPECT_TRUE(chooser_.calls[0].owned);
    EXPECT_EQ(chooser_.relays().open, std::multiset<std::uint16_t>{50004});

    // Without EVEN-PORT any port will do.
    chooser_.calls.clear();
    allocate(2, std::nullopt, FiveTuple{addr("1.2.3.4", 6), kServer});
    ASSERT_EQ(chooser_.calls.size(), 1u);
    EXPECT_EQ(chooser_.calls[0].parity, PortParity::Any);
}

TEST_F(EngineTest, EvenPortFailures) {
    struct Case {
        const char* name;
        std::function<void(Request&)> build;
        std::string cause;
    };
    const Case kCases[] = {
        {"no free even port", [](Request&) {}, "failed to allocate an even port"},
        // The even port is looked for before the lifetime is judged.
        {"no free even port and LIFETIME 0", [](Request& r) { r.lifetime(0); }, "failed to allocate an even port"},
    };
    // Stays set for the whole test. The chooser's own text does not reach the log here: a failed
    // search for an even port is reported in words of its own, unlike the plain "no free port"
    // case.
    chooser_.failWith = "turn: max retries exceeded";
    std::uint16_t port = 10;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.clear();
        chooser_.calls.clear();
        const FiveTuple t{addr("1.2.3.4", ++port), kServer};
        Request r(Method::Allocate, port);
        r.transport().add(Attr::EvenPort, Bytes{0x80});
        c.build(r);
        const auto m = view(askSigned(r, t));
        EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(508));
        EXPECT_EQ(attrTypes(m), std::vector<std::uint16_t>{kErrorCode});
        // One call also in the case with LIFETIME 0: the port was looked for before the lifetime
        // was rejected, so the logged cause is the port and not the lifetime.
        EXPECT_EQ(chooser_.calls.size(), 1u);
        EXPECT_TRUE(chooser_.relays().open.empty());
        EXPECT_EQ(diag_.messages(), std::vector<std::string>{kFailed + "failed to handle Allocate-request from " +
                                                             t.client.toString() + ": " + c.cause});
    }
}

// ---- Refresh ----

TEST_F(EngineTest, RefreshOfZeroWithoutAllocationIsAnswered) {
    Request zero(Method::Refresh, 1);
    zero.lifetime(0);
    const auto m = view(askSigned(zero));
    // Ending an allocation that does not exist counts as success, so a client that repeats its
    // final Refresh after losing the answer is not left waiting.
    EXPECT_TRUE(m.is(Method::Refresh, Class::SuccessResponse));
    EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kLifetime, kIntegrity}));
    EXPECT_EQ(test::uint32Of(m, Attr::Lifetime), 0u);
    EXPECT_TRUE(checkMessageIntegrity(m, creds_.key));
    EXPECT_TRUE(diag_.raw().empty());
}

// Requests that act on an allocation get no answer without one, and the peer
// policy is not asked. CreatePermission and ChannelBind are refused before
// their credentials are looked at; a Refresh is judged on its credentials
// first, since one of lifetime 0 is answered even without an allocation.
TEST_F(EngineTest, RequestsNeedingAnAllocationWithoutOne) {
    const auto noAllocation = [](const std::string& method) {
        return kFailed + "failed to handle " + method +
               "-request from 1.2.3.4:5: no allocation found 1.2.3.4:5:0.0.0.0:3478";
    };
    struct Case {
        Method method;
        void (*fill)(Request&);
        bool sign;
        // An empty line stands for the unsigned Refresh, which gets the 401 challenge. In the
        // remaining cases the client gets no answer at all, and the line in the log is the only
        // trace.
        std::string line;  // empty: the client gets the challenge instead
        bool credentialsAsked;
    };
    const auto refresh = [](Request& r) { r.lifetime(300); };
    const auto permission = [](Request& r) { r.peer(kP1); };
    const auto bind = [](Request& r) { r.channel(0x4001).peer(kP1); };
    const Case kCases[] = {
        {Method::Refresh, refresh, false, "", false},
        {Method::Refresh, refresh, true, noAllocation("Refresh"), true},
        {Method::CreatePermission, permission, false, noAllocation("CreatePermission"), false},
        {Method::CreatePermission, permission, true, noAllocation("CreatePermission"), false},
        {Method::ChannelBind, bind, false, noAllocation("ChannelBind"), false},
        {Method::ChannelBind, bind, true, noAllocation("ChannelBind"), false},
    };
    std::uint32_t seed = 1;
    for (const auto& c : kCases) {
        SCOPED_TRACE(methodName(static_cast<std::uint16_t>(c.method)) + (c.sign ? " signed" : " unsigned"));
        diag_.clear();
        checked_.clear();
        Request r(c.method, seed++);
        c.fill(r);
        if (c.line.empty()) {
            expectChallenge(view(ask(r, r.bytes())), c.method, 401, settings_.auth.nonceKey, now_.wallMs);
            EXPECT_TRUE(diag_.raw().empty());
        } else {
            EXPECT_TRUE(send(c.sign ? r.sign(creds_, nonce()) : r.bytes()).empty());
            EXPECT_EQ(diag_.messages(), std::vector<std::string>{c.line});
        }
        // Only the signed Refresh reaches the check callback. The CreatePermission and ChannelBind
        // requests are stopped by the missing allocation first, even when properly signed.
        EXPECT_EQ(checked_.empty(), !c.credentialsAsked);
        EXPECT_TRUE(asked_.empty());
    }
}

TEST_F(EngineTest, RefreshRestartsAndEndsTheLifetime) {
    // The course of the first allocation: made at 0 for 30 s, refreshed at 20 s to 600 s and so
    // due at 620 s, then refreshed at 619.999 s to 5 s and so due at 624.999 s. A Refresh counts
    // from the moment it arrives and does not add to the time left.
    allocate(1, 30);
    advanceTo(at(20));
    Request r(Method::Refresh, 2);
    r.lifetime(3600);  // granted 600
    const auto m = view(askSigned(r));
    EXPECT_EQ(test::uint32Of(m, Attr::Lifetime), 600u);
    EXPECT_TRUE(checkMessageIntegrity(m, creds_.key));
    advanceTo(at(619.999));
    ASSERT_EQ(engine_.allocationCount(), 1u);
    // A shorter lifetime brings the end nearer.
    Request shorter(Method::Refresh, 3);
    shorter.lifetime(5);
    askSigned(shorter);
    advanceTo(at(624.998));
    EXPECT_EQ(engine_.allocationCount(), 1u);
    advanceTo(at(625));
    EXPECT_EQ(engine_.allocationCount(), 0u);
    EXPECT_TRUE(chooser_.relays().open.empty());

    allocate(4);
    Request end(Method::Refresh, 5);
    end.lifetime(0);
    // Lifetime 0 ends the allocation within the request itself, not at the next expire(): the
    // socket is closed and no deadline remains as soon as the answer is out.
    EXPECT_EQ(test::uint32Of(view(askSigned(end)), Attr::Lifetime), 0u);
    EXPECT_EQ(engine_.allocationCount(), 0u);
    EXPECT_TRUE(chooser_.relays().open.empty());
    EXPECT_FALSE(engine_.nextDeadline().has_value());
}

TEST_F(EngineTest, NewerUsernameRefreshesAndExpiredOneGets400) {
    allocate(1);
    // Keeps the credentials the allocation was made with. They then expire while the allocation
    // lives on, and a Refresh under the newer name still succeeds: the allocation is not tied to
    // the username that made it.
    const auto older = creds_;
    creds_ = test::credentials(kSecret, "1950000000:alice", kRealm);
    expired_.insert(older.username);
    Request r(Method::Refresh, 2);
    r.lifetime(600);
    const auto m = view(askSigned(r));
    EXPECT_TRUE(m.is(Method::Refresh, Class::SuccessResponse));
    EXPECT_TRUE(checkMessageIntegrity(m, creds_.key));

    Request stale(Method::Refresh, 3);
    stale.lifetime(600);
    // Signed correctly, but the name is now in expired_. The existence of an allocation made under
    // it does not help.
    const auto refused = view(ask(stale, stale.sign(older, nonce())));
    EXPECT_EQ(attrTypes(refused), std::vector<std::uint16_t>{kErrorCode});
    EXPECT_EQ(test::value(refused, Attr::ErrorCode), errorValue(400));
    EXPECT_EQ(diag_.messages(), std::vector<std::string>{kFailed +
                                                         "failed to handle Refresh-request from 1.2.3.4:5: no such "
                                                         "user exists \"" + older.username + "\""});
}

// ---- CreatePermission ----

TEST_F(EngineTest, CreatePermissionIsCarriedOutWholeOrNotAtAll) {
    const auto refusedLine = [](const FiveTuple& t, const std::string& peer) {
        return "permission denied for client " + t.client.toString() + " to peer " + peer;
    };
    const Bytes badFamily{0, 3, 0, 0, 1, 2, 3, 4};
    struct Case {
        const char* name;
        std::function<void(Request&)> build;
        int code;  // 0: success
        std::vector<TransportAddress> installed, absent;
        std::size_t asked;
        std::vector<std::string> refused;  // peers told at the information level
        std::string cause;                 // of the error line, if any
    };
    // The number of questions shows how far each request got. A malformed or IPv6 peer stops it
    // with none asked, even with an allowed peer in front, while a refused peer still has all the
    // others judged. The relay's own address is put to the callback as well, hence 2 there.
    const Case kCases[] = {
        {"all allowed", [](Request& r) { r.peer(kP1).peer(kP3); }, 0, {kP1, kP3}, {kP2}, 2, {}, ""},
        // Every peer is judged, and none is installed unless all are allowed.
        {"P1 allowed, P2 refused, P3 allowed", [](Request& r) { r.peer(kP1).peer(kP2).peer(kP3); }, 403, {},
         {kP1, kP2, kP3}, 3, {"10.1.2.3"}, ""},
        {"refused first", [](Request& r) { r.peer(kP2).peer(kP1); }, 403, {}, {kP1, kP2}, 2, {"10.1.2.3"}, ""},
        {"none", [](Request&) {}, 400, {}, {}, 0, {}, "attribute not found"},
        {"a malformed peer among allowed ones",
         [&](Request& r) { r.peer(kP1).add(Attr::XorPeerAddress, badFamily).peer(kP3); }, 400, {}, {kP1, kP3}, 0, {},
         std::string(describe(AddressError::BadFamily))},
        // Relayed ports are IPv4: an IPv6 peer could never be reached.
        {"an IPv6 peer", [](Request& r) { r.peer(kP1).peer(kIpv6Peer); }, 443, {}, {kP1, kIpv6Peer}, 0, {},
         "peer address family mismatch"},
        {"an IPv4-mapped peer is IPv4", [](Request& r) { r.peer(addr("::ffff:198.51.100.9", 1)); }, 0,
         {addr("198.51.100.9", 1)}, {}, 1, {}, ""},
        // The relay's own listener is no peer; relayed ports at its address are.
        {"the relay's listening address", [](Request& r) { r.peer(kP1).peer(kOwn); }, 403, {}, {kP1, kOwn}, 2,
         {"203.0.113.1:3478, a listening address of this relay"}, ""},
        {"another client's relayed port", [](Request& r) { r.peer(kOtherRelayed); }, 0, {kOtherRelayed}, {}, 1, {},
         ""},
    };
    std::uint32_t seed = 100;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The seed is raised twice per case and supplies the port too: client port 101 with
        // request 102, then 103 with 104. Each case thus starts with an allocation that has no
        // permissions.
        const FiveTuple t{addr("1.2.3.4", static_cast<std::uint16_t>(++seed)), kServer};
        allocate(seed, std::nullopt, t);
        // Cleared after allocate(), not before: from the second case on the level is already Info,
        // and the allocation's own record would otherwise appear among the expected lines.
        diag_.clear();
        diag_.setLevel(log::Level::Info);
        asked_.clear();
        Request r(Method::CreatePermission, ++seed);
        c.build(r);
        const auto m = view(askSigned(r, t));
        EXPECT_EQ(m.method(), static_cast<std::uint16_t>(Method::CreatePermission));
        EXPECT_EQ(m.cls(), c.code == 0 ? Class::SuccessResponse : Class::ErrorResponse);
        if (c.code == 0) {
            EXPECT_EQ(attrTypes(m), std::vector<std::uint16_t>{kIntegrity});
        } else {
            // Unlike Allocate and ChannelBind, whose 400 comes unsigned, CreatePermission signs
            // its errors whatever their code.
            EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kErrorCode, kIntegrity}));
            EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(c.code));
        }
        EXPECT_TRUE(checkMessageIntegrity(m, creds_.key));
        EXPECT_EQ(asked_.size(), c.asked);
        const Allocation& a = *engine_.find(t);
        for (const auto& p : c.installed) EXPECT_TRUE(a.hasPermission(p.ip)) << p.toString();
        for (const auto& p : c.absent) EXPECT_FALSE(a.hasPermission(p.ip)) << p.toString();
        std::vector<std::string> info;
        for (const auto& p : c.refused) info.push_back(refusedLine(t, p));
        EXPECT_EQ(diag_.messages("INFO"), info);
        // A refused peer is the client's business: nothing at the error level.
        const std::string line =
            kFailed + "failed to handle CreatePermission-request from " + t.client.toString() + ": " + c.cause;
        EXPECT_EQ(diag_.messages("ERROR"),
                  c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
    }
}

TEST_F(EngineTest, CreatePermissionRefusalIsSilentAtTheDefaultLevel) {
    allocate(1);
    const auto m = view(createPermission(2, {kP1, kP2}));
    EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(403));
    EXPECT_TRUE(diag_.raw().empty());
    // The refused request installed nothing: the allowed peer is not heard either.
    EXPECT_TRUE(fromPeer(kP1, {1}).empty());
    EXPECT_TRUE(fromPeer(kP3, {1}).empty());
}

TEST_F(EngineTest, PermissionsAreKeyedByIpInItsIpv4View) {
    allocate(1);
    const auto mapped = addr("::ffff:192.0.2.7", 1);
    EXPECT_EQ(view(createPermission(2, {mapped})).cls(), Class::SuccessResponse);
    EXPECT_EQ(view(createPermission(3, {addr("192.0.2.7", 2)})).cls(), Class::SuccessResponse);
    EXPECT_EQ(allocation().permissionCount(), 1u);
    EXPECT_TRUE(allocation().hasPermission(*parseIp("192.0.2.7")));
    // Port 9 was named in neither request. The data come through because a permission covers the
    // IP, and XOR-PEER-ADDRESS reports the real source port.
    const auto out = fromPeer(addr("192.0.2.7", 9), {1, 2});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(test::xorAddress(view(out[0]), Attr::XorPeerAddress), addr("192.0.2.7", 9));

    // A Send indication towards the mapped form goes out to the same peer.
    Request s(Method::Send, 4, Class::Indication);
    s.peer(addr("::ffff:192.0.2.7", 80)).data(Bytes{7});
    EXPECT_TRUE(send(s.bytes()).empty());
    ASSERT_EQ(chooser_.relays().sent.size(), 1u);
    EXPECT_EQ(chooser_.relays().sent[0].to, addr("192.0.2.7", 80));
}

// ---- ChannelBind ----

TEST_F(EngineTest, ChannelBindBadRequests) {
    allocate(1);
    struct Case {
        const char* name;
        std::function<void(Request&)> build;
        std::string cause;
    };
    // The allocation exists and the requests are properly signed, so the attributes are all there
    // is to refuse. A CHANNEL-NUMBER value is 4 bytes, the number and two reserved ones, so 2
    // bytes are rejected although the number itself would be in range.
    const Case kCases[] = {
        {"no CHANNEL-NUMBER", [](Request& r) { r.peer(kP1); }, "attribute not found"},
        {"CHANNEL-NUMBER of 2 bytes", [](Request& r) { r.add(Attr::ChannelNumber, Bytes{0x40, 0x01}).peer(kP1); },
         "attribute size is invalid"},
        {"0x3FFF", [](Request& r) { r.channel(0x3FFF).peer(kP1); }, "channel number not in [0x4000, 0x7FFF]"},
        {"0x8000", [](Request& r) { r.channel(0x8000).peer(kP1); }, "channel number not in [0x4000, 0x7FFF]"},
        {"no XOR-PEER-ADDRESS", [](Request& r) { r.channel(0x4001); }, "attribute not found"},
        {"XOR-PEER-ADDRESS of family 3",
         [](Request& r) { r.channel(0x4001).add(Attr::XorPeerAddress, Bytes{0, 3, 0, 0, 1, 2, 3, 4}); },
         std::string(describe(AddressError::BadFamily))},
        {"XOR-PEER-ADDRESS cut short",
         [](Request& r) { r.channel(0x4001).add(Attr::XorPeerAddress, Bytes{0, 1, 0, 0, 1, 2}); },
         std::string(describe(AddressError::BadSize))},
        // The number is judged before the peer, and both before the permission callback.
        {"0x3FFF towards a refused peer", [](Request& r) { r.channel(0x3FFF).peer(kP2); },
         "channel number not in [0x4000, 0x7FFF]"},
        {"no CHANNEL-NUMBER and no XOR-PEER-ADDRESS", [](Request&) {}, "attribute not found"},
    };
    std::uint32_t seed = 10;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.clear();
        Request r(Method::ChannelBind, ++seed);
        c.build(r);
        const auto m = view(askSigned(r));
        EXPECT_TRUE(m.is(Method::ChannelBind, Class::ErrorResponse));
        EXPECT_EQ(attrTypes(m), std::vector<std::uint16_t>{kErrorCode});
        EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(400));
        EXPECT_EQ(diag_.messages(), std::vector<std::string>{kFailed +
                                                             "failed to handle ChannelBind-request from 1.2.3.4:5: " +
                                                             c.cause});
    }
    // After the whole loop the callback has not been asked once, not even for kP2, which it would
    // have refused.
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(allocation().channelCount(), 0u);
}

TEST_F(EngineTest, ChannelBindBindsRebindsAndRefusesConflicts) {
    // The default of 600 seconds would end the allocation before the last step at 1100 s, so the
    // longer lifetime is needed.
    allocate(1, 3599);
    const auto ok = view(channelBind(2, 0x4001, kP1));
    EXPECT_TRUE(ok.is(Method::ChannelBind, Class::SuccessResponse));
    EXPECT_EQ(attrTypes(ok), std::vector<std::uint16_t>{kIntegrity});
    EXPECT_TRUE(checkMessageIntegrity(ok, creds_.key));
    EXPECT_TRUE(allocation().hasPermission(kP1.ip));
    EXPECT_EQ(allocation().channelFor(kP1), 0x4001);
    // The peer's IPv4-mapped form is the same peer.
    EXPECT_TRUE(view(channelBind(3, 0x4001, addr("::ffff:198.51.100.1", 7000))).is(Method::ChannelBind,
                                                                                   Class::SuccessResponse));
    EXPECT_EQ(allocation().channelCount(), 1u);

    const std::string conflict =
        kFailed + "failed to handle ChannelBind-request from 1.2.3.4:5: you cannot use the same channel number with "
                  "different peer";
    struct Case {
        const char* name;
        std::uint16_t number;
        TransportAddress peer;
    };
    const Case kCases[] = {
        {"number bound to another peer", 0x4001, kP3},
        {"number bound to another port of the peer", 0x4001, addr("198.51.100.1", 7001)},
        {"peer bound to another number", 0x4002, kP1},
    };
    std::uint32_t seed = 10;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.clear();
        const auto m = view(channelBind(++seed, c.number, c.peer));
        EXPECT_EQ(attrTypes(m), std::vector<std::uint16_t>{kErrorCode});
        EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(400));
        EXPECT_EQ(diag_.messages(), std::vector<std::string>{conflict});
    }
    EXPECT_EQ(allocation().channelCount(), 1u);
    // The refused bind to kP3 must not leave a permission behind; a bind installs its permission
    // only when it succeeds.
    EXPECT_FALSE(allocation().hasPermission(kP3.ip));

    // A refused peer is refused before any conflict is looked at.
    diag_.clear();
    EXPECT_EQ(test::value(view(channelBind(15, 0x4001, kP2)), Attr::ErrorCode), errorValue(403));

    // The same pair again succeeds, restarts the channel's 600 seconds and
    // installs the permission again (it ended at 300 seconds), asking the
    // permission callback anew.
    advanceTo(at(500));
    EXPECT_FALSE(allocation().hasPermission(kP1.ip));
    asked_.clear();
    EXPECT_TRUE(view(channelBind(20, 0x4001, kP1)).is(Method::ChannelBind, Class::SuccessResponse));
    EXPECT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(allocation().hasPermission(kP1.ip));
    advanceTo(at(799.999));
    EXPECT_TRUE(allocation().hasPermission(kP1.ip));
    advanceTo(at(800));
    EXPECT_FALSE(allocation().hasPermission(kP1.ip));
    advanceTo(at(1099.999));
    EXPECT_EQ(allocation().channelCount(), 1u);
    advanceTo(at(1100));
    EXPECT_EQ(allocation().channelCount(), 0u);
}

TEST_F(EngineTest, ChannelBindToARefusedPeer) {
    struct Case {
        const char* name;
        TransportAddress peer;
        int code;
        std::vector<std::string> info;
        std::string cause;
    };
    // The refusals are signed, unlike the 400 answers to a malformed ChannelBind. They also write
    // an error line, whereas a refused CreatePermission is told at the information level only.
    const Case kCases[] = {
        {"forbidden by the policy", kP2, 403, {"permission denied for client 1.2.3.4:5 to peer 10.1.2.3"},
         "permission request administratively prohibited"},
        {"the relay's listening address", kOwn, 403,
         {"permission denied for client 1.2.3.4:5 to peer 203.0.113.1:3478, a listening address of this relay"},
         "permission request administratively prohibited"},
        {"an IPv6 peer", kIpv6Peer, 443, {}, "peer address family mismatch"},
    };
    allocate(1);
    std::uint32_t seed = 10;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.setLevel(log::Level::Info);
        diag_.clear();
        // A refusal, not a credential problem: 403 or 443, signed, without NONCE or REALM.
        const auto m = view(channelBind(++seed, 0x4001, c.peer));
        EXPECT_TRUE(m.is(Method::ChannelBind, Class::ErrorResponse));
        EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kErrorCode, kIntegrity}));
        EXPECT_EQ(test::value(m, Attr::ErrorCode), errorValue(c.code));
        EXPECT_TRUE(checkMessageIntegrity(m, creds_.key));
        EXPECT_EQ(diag_.messages("INFO"), c.info);
        EXPECT_EQ(diag_.messages("ERROR"), std::vector<std::string>{kFailed +
                                                                   "failed to handle ChannelBind-request from "
                                                                   "1.2.3.4:5: " + c.cause});
        EXPECT_EQ(allocation().channelCount(), 0u);
        EXPECT_EQ(allocation().permissionCount(), 0u);

        // Neither a Send indication nor ChannelData reaches the peer.
        diag_.clear();
        Request s(Method::Send, ++seed, Class::Indication);
        s.peer(c.peer).data(Bytes{1});
        EXPECT_TRUE(send(s.bytes()).empty());
        // A frame for channel 0x4001 with length 1: one data byte and three of padding. The
        // channel was refused, so this and the Send above each write one error line, which makes
        // the 2 expected below.
        EXPECT_TRUE(send(Bytes{0x40, 0x01, 0x00, 0x01, 0x09, 0, 0, 0}).empty());
        EXPECT_TRUE(chooser_.relays().sent.empty());
        EXPECT_EQ(diag_.messages("ERROR").size(), 2u);
    }
}

// ---- Send indication and ChannelData ----

TEST_F(EngineTest, SendIndication) {
    const Bytes payload{1, 2, 3, 4, 5};
    Request s(Method::Send, 1, Class::Indication);
    s.peer(kP1).data(payload);
    // Indications get no answer, so the log is the only place where a failure shows.
    const std::string from = kFailed + "failed to handle Send-indication from 1.2.3.4:5: ";
    EXPECT_TRUE(send(s.bytes()).empty());
    EXPECT_EQ(diag_.messages(), std::vector<std::string>{from + "no allocation found 1.2.3.4:5:0.0.0.0:3478"});

    allocate(2);
    diag_.clear();
    EXPECT_TRUE(send(s.bytes()).empty());
    EXPECT_EQ(diag_.messages(), std::vector<std::string>{
                                    from + "unable to handle send-indication, no permission added: 198.51.100.1:7000"});
    EXPECT_TRUE(chooser_.relays().sent.empty());

    // The permission names port 1, yet the data go to port 7000: the port is ignored when a
    // permission is installed and when it is looked up.
    createPermission(3, {addr("198.51.100.1", 1)});  // any port of the IP
    diag_.clear();
    EXPECT_TRUE(send(s.bytes()).empty());
    ASSERT_EQ(chooser_.relays().sent.size(), 1u);
    EXPECT_EQ(chooser_.relays().sent[0].to, kP1);
    EXPECT_EQ(chooser_.relays().sent[0].fromPort, 50000);
    EXPECT_EQ(chooser_.relays().sent[0].data, payload);
    EXPECT_TRUE(diag_.raw().empty());

    Request noData(Method::Send, 4, Class::Indication);
    noData.peer(kP1);
    // This line and the failed write are compared together at the end, since diag_ is not cleared
    // in between. The missing DATA is noticed before anything reaches the socket.
    EXPECT_TRUE(send(noData.bytes()).empty());
    chooser_.relays().failWith = "network is unreachable";
    EXPECT_TRUE(send(s.bytes()).empty());
    EXPECT_EQ(diag_.messages(), (std::vector<std::string>{from + "attribute not found",
                                                          from + "failed writing to socket: network is unreachable"}));
}

// Two clients of the relay talk through their relayed ports at its public
// address; its listening port there stays out of reach both ways.
TEST_F(EngineTest, TheListeningPortOfAPermittedRelayAddressIsOutOfReach) {
    allocate(1);
    ASSERT_EQ(view(createPermission(2, {kOtherRelayed})).cls(), Class::SuccessResponse);
    const std::string from = kFailed + "failed to handle Send-indication from 1.2.3.4:5: ";
    Request toOther(Method::Send, 3, Class::Indication), toOwn(Method::Send, 4, Class::Indication);
    toOther.peer(kOtherRelayed).data(Bytes{1});
    toOwn.peer(kOwn).data(Bytes{2});
    Request toOwnMapped(Method::Send, 5, Class::Indication);
    toOwnMapped.peer(addr("::ffff:203.0.113.1", 3478)).data(Bytes{3});
    diag_.clear();
    EXPECT_TRUE(send(toOther.bytes()).empty());
    EXPECT_TRUE(send(toOwn.bytes()).empty());
    EXPECT_TRUE(send(toOwnMapped.bytes()).empty());
    ASSERT_EQ(chooser_.relays().sent.size(), 1u);
    EXPECT_EQ(chooser_.relays().sent[0].to, kOtherRelayed);
    const std::string refused = from + "unable to handle send-indication, peer is a listening address of this relay: "
                                       "203.0.113.1:3478";
    // Two equal lines: the mapped form is recognised as the same listening address and printed as
    // plain IPv4.
    EXPECT_EQ(diag_.messages(), (std::vector<std::string>{refused, refused}));

    // What the listener might send to the relayed port is not the peer's data.
    EXPECT_EQ(fromPeer(kOtherRelayed, {1}).size(), 1u);
    diag_.setLevel(log::Level::Info);
    diag_.clear();
    EXPECT_TRUE(fromPeer(kOwn, {1}).empty());
    EXPECT_EQ(diag_.messages("INFO"), std::vector<std::string>{"Datagram from 203.0.113.1:3478, a listening address "
                                                               "of this relay, dropped on allocation "
                                                               "203.0.113.1:50000"});
}

TEST_F(EngineTest, SendIndicationWithIntegrityAndFingerprint) {
    allocate(1);
    createPermission(2, {kP1});
    // Indications need no credentials; a client may still sign and fingerprint them.
    const Bytes payload{1, 2, 3, 4, 5, 6, 7};
    // MESSAGE-INTEGRITY and FINGERPRINT follow the DATA attribute, whose 7 bytes are padded to 8.
    // The peer must receive the 7 bytes alone, without the padding or the attributes behind it.
    auto b = MessageBuilder::resume(Request(Method::Send, 3, Class::Indication).peer(kP1).data(payload).bytes());
    b.addMessageIntegrity(creds_.key).addFingerprint();
    EXPECT_TRUE(send(std::move(b).take()).empty());
    ASSERT_EQ(chooser_.relays().sent.size(), 1u);
    EXPECT_EQ(chooser_.relays().sent[0].to, kP1);
    EXPECT_EQ(chooser_.relays().sent[0].data, payload);
    EXPECT_TRUE(diag_.raw().empty());
}

TEST_F(EngineTest, ChannelDataGoesOutWithExactlyItsLength) {
    allocate(1);
    channelBind(2, 0x4001, kP1);
    // Length 5, padding and four trailing bytes.
    const Bytes frame{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0, 9, 9, 9, 9};
    EXPECT_TRUE(send(frame).empty());
    ASSERT_EQ(chooser_.relays().sent.size(), 1u);
    EXPECT_EQ(chooser_.relays().sent[0].to, kP1);
    EXPECT_EQ(chooser_.relays().sent[0].data, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_TRUE(diag_.raw().empty());

    // Channel numbers are logged in lower-case hexadecimal without a prefix, so 0x7abc appears as
    // 7abc.
    const std::string from = kFailed + "unable to handle ChannelData from 1.2.3.4:5: ";
    EXPECT_TRUE(send(test::channelData(0x4002, Bytes{1})).empty());
    EXPECT_TRUE(send(test::channelData(0x7abc, Bytes{1})).empty());
    chooser_.relays().failWith = "no buffer space available";
    EXPECT_TRUE(send(frame).empty());
    EXPECT_EQ(diag_.messages(), (std::vector<std::string>{from + "no such channel bind 4002",
                                                          from + "no such channel bind 7abc",
                                                          from + "failed writing to socket: no buffer space available"}));
    EXPECT_EQ(chooser_.relays().sent.size(), 1u);
}

// ---- Messages without a handler ----

TEST_F(EngineTest, MessagesWithoutAHandler) {
    Bytes badCookie = Request(Method::Binding, 1).bytes();
    // Byte 4 is the first byte of the magic cookie, which follows the message type and length.
    // Flipping one bit there leaves the rest of the header valid.
    badCookie[4] ^= 1;
    struct Case {
        const char* name;
        Bytes message;
        std::string line;
    };
    // None of these draws an answer. The ChannelData frame claims 0x40 = 64 bytes with only 20
    // present, so it is not taken as ChannelData and fails as a STUN message instead. Responses
    // are rejected for their class, and Connect for its method although it has a name.
    const Case kCases[] = {
        {"method 0x5", Request(0x005, Class::Request, 2).bytes(),
         kFailed + "unhandled STUN packet 0x5-request from 1.2.3.4:5: unexpected method: 0x5"},
        {"method 0xabc", Request(0xabc, Class::Request, 2).bytes(),
         kFailed + "unhandled STUN packet 0xabc-request from 1.2.3.4:5: unexpected method: 0xabc"},
        {"Binding success response", Request(Method::Binding, 3, Class::SuccessResponse).bytes(),
         kFailed + "unhandled STUN packet Binding-success response from 1.2.3.4:5: unexpected class: success response"},
        {"Allocate error response", Request(Method::Allocate, 4, Class::ErrorResponse).bytes(),
         kFailed + "unhandled STUN packet Allocate-error response from 1.2.3.4:5: unexpected class: error response"},
        {"Connect request", Request(Method::Connect, 5).bytes(),
         kFailed + "unhandled STUN packet Connect-request from 1.2.3.4:5: unexpected method: Connect"},
        {"bad magic cookie", badCookie,
         kFailed + "failed to create stun message from packet: " + std::string(describe(DecodeError::BadMagicCookie))},
        {"ChannelData longer than the datagram", Bytes{0x40, 0x01, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                        13, 14, 15, 16, 17, 18, 19, 20},
         kFailed + "failed to create stun message from packet: " + std::string(describe(DecodeError::NotStun))},
        {"three bytes", Bytes{0, 1, 0},
         kFailed + "failed to create stun message from packet: " + std::string(describe(DecodeError::ShortHeader))},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.clear();
        EXPECT_TRUE(send(c.message).empty());
        EXPECT_EQ(diag_.messages(), std::vector<std::string>{c.line});
    }
}

TEST_F(EngineTest, MessagesOf1600BytesAreDroppedSilently) {
    // A Binding request of 1596 bytes; bytes after its length are ignored.
    Request r(Method::Binding, 1);
    r.add(Attr::Software, Bytes(1572, 'x'));
    const Bytes base = r.bytes();
    // 20 bytes of header, 4 of attribute header and 1572 of value make 1596. The value is a
    // multiple of 4, so no padding changes the sum.
    ASSERT_EQ(base.size(), 1596u);
    Bytes of1599 = base, of1600 = base;
    of1599.resize(1599, 0);
    of1600.resize(1600, 0);
    // 1599 bytes are still answered and 1600 are dropped. The size of the whole datagram counts,
    // not the length in the STUN header, which is the same in both.
    EXPECT_EQ(send(of1599).size(), 1u);
    EXPECT_TRUE(send(of1600).empty());
    Bytes bigger = of1600;
    bigger.resize(4000, 0);
    EXPECT_TRUE(send(bigger).empty());

    allocate(2);
    channelBind(3, 0x4001, kP1);
    EXPECT_TRUE(send(test::channelData(0x4001, Bytes(1596, 1))).empty());  // 1600 bytes
    EXPECT_TRUE(chooser_.relays().sent.empty());
    EXPECT_TRUE(send(test::channelData(0x4001, Bytes(1592, 1))).empty());  // 1596 bytes
    EXPECT_EQ(chooser_.relays().sent.size(), 1u);
    // Size drops leave no line in the log; the ChannelData frame of 1596 bytes shows that the same
    // limit applies to both kinds of message.
    EXPECT_TRUE(diag_.raw().empty());
}

// ---- Data from peers ----

TEST_F(EngineTest, PeerDataAsChannelDataOrDataIndication) {
    allocate(1, 3599);
    channelBind(2, 0x4001, kP1);
    diag_.setLevel(log::Level::Info);

    auto out = fromPeer(kP1, Bytes{1, 2, 3, 4, 5});
    ASSERT_EQ(out.size(), 1u);
    // Five bytes are padded with three zeros to a multiple of four, while the length field stays
    // 5. The buffer was filled with 0xEE, so zeros here prove that the engine wrote them. Four
    // bytes, as in the next datagram, get no padding.
    EXPECT_EQ(out[0], (Bytes{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
    out = fromPeer(kP1, Bytes{1, 2, 3, 4});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x40, 0x01, 0x00, 0x04, 1, 2, 3, 4}));

    // Another port of the same IP: a Data indication, thanks to the permission.
    const auto other = addr("198.51.100.1", 7001);
    std::vector<TransactionId> ids;
    for (int i = 0; i < 2; ++i) {
        out = fromPeer(other, Bytes{9, 8, 7});
        ASSERT_EQ(out.size(), 1u);
        const auto m = view(out[0]);
        EXPECT_TRUE(m.is(Method::Data, Class::Indication));
        EXPECT_EQ(attrTypes(m), (std::vector<std::uint16_t>{kXorPeer, kData}));
        EXPECT_EQ(test::xorAddress(m, Attr::XorPeerAddress), other);
        EXPECT_EQ(test::value(m, Attr::Data), (Bytes{9, 8, 7}));
        // 20 bytes of STUN header, 12 for XOR-PEER-ADDRESS (4 + 8) and 8 for DATA (4 + 3 + 1 of
        // padding). The last byte is that padding and must be 0.
        EXPECT_EQ(out[0].size(), 20u + 12u + 8u);
        EXPECT_EQ(out[0].back(), 0);
        // The transaction ID is copied out because m ends with this pass of the loop. Two
        // indications must not share an ID.
        ids.emplace_back();
        std::copy(m.transactionId().begin(), m.transactionId().end(), ids.back().begin());
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE(diag_.raw().empty());

    // The permission ends after 300 seconds; the channel stays.
    advanceTo(at(299.999));
    EXPECT_EQ(fromPeer(other, Bytes{1}).size(), 1u);
    advanceTo(at(300));
    EXPECT_FALSE(allocation().hasPermission(kP1.ip));
    EXPECT_EQ(allocation().channelCount(), 1u);
    EXPECT_TRUE(fromPeer(other, Bytes{1}).empty());
    EXPECT_EQ(diag_.messages("INFO"), std::vector<std::string>{"No Permission or Channel exists for 198.51.100.1:7001 "
                                                              "on allocation 203.0.113.1:50000"});
    // With the permission gone, the channel alone still lets data from its exact address and port
    // through, whereas port 7001 of the same IP is dropped.
    EXPECT_EQ(fromPeer(kP1, Bytes{1}).size(), 1u);
    EXPECT_TRUE(diag_.messages("ERROR").empty());

    // A peer with neither is dropped too, silently at the default level.
    diag_.setLevel(log::Level::Error);
    diag_.clear();
    EXPECT_TRUE(fromPeer(kP3, Bytes{1}).empty());
    EXPECT_TRUE(diag_.raw().empty());
}

TEST_F(EngineTest, FailedSendsToTheClientAreLoggedAndTheAllocationGoesOn) {
    allocate(1);
    channelBind(2, 0x4001, kP1);
    createPermission(3, {kP3});
    // Makes the link fail for both forms: kP1 has a channel and gets ChannelData, kP3 has only a
    // permission and gets a Data indication. The address in each log line is the peer's.
    link_.record().failWith = "send queue full";
    EXPECT_TRUE(fromPeer(kP1, Bytes{1}).empty());
    EXPECT_TRUE(fromPeer(kP3, Bytes{1}).empty());
    EXPECT_EQ(diag_.messages(),
              (std::vector<std::string>{"Failed to send ChannelData from allocation 198.51.100.1:7000 send queue full",
                                        "Failed to send DataIndication from allocation 198.51.100.3:7000 send queue "
                                        "full"}));
    link_.record().failWith.reset();
    EXPECT_EQ(fromPeer(kP1, Bytes{1}).size(), 1u);
}

// ---- Lifetimes ----

TEST_F(EngineTest, AllocationEndsWithItsLifetime) {
    allocate(1, 30);
    EXPECT_EQ(engine_.nextDeadline(), at(30));
    advanceTo(at(29.999));
    EXPECT_EQ(engine_.allocationCount(), 1u);
    advanceTo(at(30));
    EXPECT_EQ(engine_.allocationCount(), 0u);
    EXPECT_TRUE(chooser_.relays().open.empty());
    EXPECT_FALSE(engine_.nextDeadline().has_value());
    // The client is not told when its allocation runs out; it merely stops working.
    EXPECT_TRUE(link_.sent().empty());
}

TEST_F(EngineTest, ChannelEndsWhileARefreshedPermissionStays) {
    allocate(1, 3599);
    channelBind(2, 0x4001, kP1);
    // The bind set two ends, the permission at 300 s and the channel at 600 s; the nearer one is
    // the next deadline.
    EXPECT_EQ(engine_.nextDeadline(), at(300));
    advanceTo(at(250));
    // Renewed at 250 s the permission lasts to 550 s, and again at 500 s to 800 s.
    // CreatePermission does not touch the channel, which still ends at 600 s.
    createPermission(3, {kP1});
    advanceTo(at(500));
    createPermission(4, {kP1});
    advanceTo(at(599.999));
    EXPECT_EQ(allocation().channelCount(), 1u);
    advanceTo(at(600));
    EXPECT_EQ(allocation().channelCount(), 0u);
    EXPECT_TRUE(allocation().hasPermission(kP1.ip));
    EXPECT_EQ(engine_.nextDeadline(), at(800));
    // Data from the peer now come as Data indications.
    const auto out = fromPeer(kP1, Bytes{1});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(view(out[0]).is(Method::Data, Class::Indication));
    advanceTo(at(800));
    EXPECT_FALSE(allocation().hasPermission(kP1.ip));
    // With the channel and the permission gone, only the allocation's own lifetime is left as a
    // deadline.
    EXPECT_EQ(engine_.nextDeadline(), at(3599));
    // The channel number is free for another peer again.
    EXPECT_TRUE(view(channelBind(5, 0x4001, kP3)).is(Method::ChannelBind, Class::SuccessResponse));
}

TEST_F(EngineTest, PermissionsAndChannelsExpireEachAtItsOwnTime) {
    allocate(1, 3599);
    // Sixty peers, one a second; every third one refreshed at 200 s. Channels
    // to the first twenty, one a second, every second one rebound at 250 s.
    constexpr int kPeers = 60, kChannels = 20;
    const auto peer = [](int i) { return TransportAddress{IpAddress::v4(198, 51, 100, static_cast<std::uint8_t>(i)), 7}; };
    std::uint32_t seed = 10;
    // Each peer is added in a second of its own, so the ends are spread out: peer i is due at 300
    // + i and its channel at 600 + i, unless renewed below.
    for (int i = 0; i < kPeers; ++i) {
        advanceTo(at(i));
        ASSERT_TRUE(view(createPermission(++seed, {peer(i)})).is(Method::CreatePermission, Class::SuccessResponse));
        if (i < kChannels) channelBind(++seed, static_cast<std::uint16_t>(0x4000 + i), peer(i));
    }
    advanceTo(at(200));
    for (int i = 0; i < kPeers; i += 3) createPermission(++seed, {peer(i)});
    advanceTo(at(250));
    for (int i = 0; i < kChannels; i += 2) channelBind(++seed, static_cast<std::uint16_t>(0x4000 + i), peer(i));
    // Permissions end at 300 + i, refreshed ones at 500, those of rebound
    // channels at 550; channels at 600 + i, rebound ones at 850.
    const auto permissionEnds = [&](int i) {
        // Tested first because the rebind at 250 s comes after the refresh at 200 s and overrides
        // it. Peer 6 ends at 550, peer 3 (odd, a multiple of three) at 500, peer 22 at 322.
        if (i < kChannels && i % 2 == 0) return 550.0;
        return i % 3 ? 300.0 + i : 500.0;
    };
    const auto channelEnds = [&](int i) { return i % 2 ? 600.0 + i : 850.0; };
    for (const double second : {299.5, 300.0, 330.5, 359.5, 499.5, 500.0, 549.5, 550.0, 600.5, 619.5, 849.5, 850.0}) {
        SCOPED_TRACE(second);
        advanceTo(at(second));
        std::size_t permissions = 0, channels = 0;
        for (int i = 0; i < kPeers; ++i) {
            // Strictly greater: at exactly its end an entry is already gone, so peer 0 would count
            // as expired at 550.0 but not at 549.5.
            const bool kept = permissionEnds(i) > second;
            EXPECT_EQ(allocation().hasPermission(peer(i).ip), kept) << i;
            permissions += kept;
            if (i < kChannels) channels += channelEnds(i) > second;
        }
        EXPECT_EQ(allocation().permissionCount(), permissions);
        EXPECT_EQ(allocation().channelCount(), channels);
    }
    // Nothing but the allocation itself is left at 850 s, so no deadline of an expired entry
    // lingers.
    EXPECT_EQ(engine_.nextDeadline(), at(3599));
}

// ---- Limits per allocation ----

std::vector<TransportAddress> peers(int from, int count, std::uint16_t port = 7) {
    std::vector<TransportAddress> out;
    for (int i = from; i < from + count; ++i)
        out.push_back({IpAddress::v4(198, 51, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)),
                       port});
    return out;
}

TEST_F(EngineTest, PermissionsStopAtTheLimitAndAFullRequestInstallsNothing) {
    allocate(1);
    const auto permit = [&](std::uint32_t seed, const std::vector<TransportAddress>& ps) {
        Request r(Method::CreatePermission, seed);
        for (const auto& p : ps) r.peer(p);
        return view(askSigned(r));
    };
    // A hundred peers per request, up to the limit.
    constexpr int kPerRequest = 100;
    static_assert(kMaxPermissions % kPerRequest == 0);
    std::uint32_t seed = 10;
    for (int i = 0; i < static_cast<int>(kMaxPermissions); i += kPerRequest)
        ASSERT_EQ(permit(++seed, peers(i, kPerRequest)).cls(), Class::SuccessResponse);
    ASSERT_EQ(allocation().permissionCount(), kMaxPermissions);

    const int limit = static_cast<int>(kMaxPermissions);
    struct Case {
        const char* name;
        std::vector<TransportAddress> peers;
        bool success;
    };
    // At the limit a request may still renew peers that are installed. One new peer is enough to
    // refuse the whole request, including the known peer named beside it. Peer 500 has to be among
    // the installed ones, so the limit must be above 500.
    const Case kCases[] = {
        {"installed ones only", peers(0, 50), true},
        {"one new", peers(limit, 1), false},
        {"installed ones and one new", {peers(500, 1)[0], peers(limit + 1, 1)[0]}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.clear();
        // One second per case, so that a renewal gives a visibly later end: peers 0 to 49 are
        // renewed at 1 s and then end at 301 s.
        advanceTo(now_.monoMs + 1000);
        const auto m = permit(++seed, c.peers);
        if (c.success) {
            EXPECT_EQ(m.cls(), Class::SuccessResponse);
            EXPECT_TRUE(diag_.raw().empty());
        } else {
            EXPECT_EQ(m.cls(), Class::ErrorResponse);
            EXPECT_EQ(test::errorCode(m), 508);
            EXPECT_EQ(diag_.messages(), std::vector<std::string>{kFailed + "failed to handle CreatePermission-request "
                                                                 "from 1.2.3.4:5: too many permissions on the allocation"});
        }
        EXPECT_EQ(allocation().permissionCount(), kMaxPermissions);
        EXPECT_FALSE(allocation().hasPermission(peers(limit, 2)[0].ip));
        EXPECT_FALSE(allocation().hasPermission(peers(limit, 2)[1].ip));
    }
    // Nothing was refreshed by the refused request: peer 500 ends with the
    // first ones, peers 0 to 49 later.
    advanceTo(at(300) + 500);
    // The clock is at 300.5 s. Peer 500 dates from 0 s and is gone; had the refused request at 3 s
    // renewed it, it would last until 303 s. Peer 0, renewed at 1 s, is still there.
    EXPECT_FALSE(allocation().hasPermission(peers(500, 1)[0].ip));
    EXPECT_TRUE(allocation().hasPermission(peers(0, 1)[0].ip));
    // Room again: a new peer named twice counts once.
    const auto again = permit(++seed, {peers(limit, 1)[0], peers(limit, 1)[0]});
    EXPECT_EQ(again.cls(), Class::SuccessResponse);
    EXPECT_TRUE(allocation().hasPermission(peers(limit, 1)[0].ip));
}

TEST_F(EngineTest, ChannelBindStopsAtEitherLimit) {
    allocate(1);
    std::uint32_t seed = 10;
    // Channels to ports of one peer address: one permission, many channels.
    for (int i = 0; i < static_cast<int>(kMaxChannels); ++i)
        ASSERT_TRUE(view(channelBind(++seed, static_cast<std::uint16_t>(0x4000 + i),
                                     TransportAddress{kP1.ip, static_cast<std::uint16_t>(1000 + i)}))
                        .is(Method::ChannelBind, Class::SuccessResponse));
    // Two limits are in play, and the single shared address makes sure that the channel limit is
    // the one reached.
    EXPECT_EQ(allocation().channelCount(), kMaxChannels);
    EXPECT_EQ(allocation().permissionCount(), 1u);
    // Number 0x7000 and port 9 are both unused so far: the loop counts up from 0x4000 and from
    // port 1000. The request is therefore new in both respects and not a conflict, which would
    // give 400.
    const auto newChannel = view(channelBind(++seed, 0x7000, TransportAddress{kP1.ip, 9}));
    EXPECT_EQ(test::errorCode(newChannel), 508);
    EXPECT_EQ(allocation().channelCount(), kMaxChannels);
    EXPECT_EQ(diag_.messages().back(), kFailed + "failed to handle ChannelBind-request from 1.2.3.4:5: too many "
                                                 "channel bindings on the allocation");
    // Binding the same pair again restarts it, at the limit too.
    EXPECT_TRUE(view(channelBind(++seed, 0x4000, TransportAddress{kP1.ip, 1000}))
                    .is(Method::ChannelBind, Class::SuccessResponse));

    // A second allocation with its permissions full: a bind to a new address
    // would add one, so it is refused and binds nothing.
    const FiveTuple other{addr("1.2.3.4", 6), kServer};
    allocate(2, std::nullopt, other);
    for (int i = 0; i < static_cast<int>(kMaxPermissions); i += 100) {
        Request r(Method::CreatePermission, ++seed);
        for (const auto& p : peers(i, 100)) r.peer(p);
        ASSERT_EQ(view(askSigned(r, other)).cls(), Class::SuccessResponse);
    }
    Request bindNew(Method::ChannelBind, ++seed);
    bindNew.channel(0x4000).peer(kP3);
    const auto refused = view(askSigned(bindNew, other));
    EXPECT_EQ(test::errorCode(refused), 508);
    EXPECT_EQ(engine_.find(other)->channelCount(), 0u);
    EXPECT_FALSE(engine_.find(other)->hasPermission(kP3.ip));
    EXPECT_EQ(diag_.messages().back(), kFailed + "failed to handle ChannelBind-request from 1.2.3.4:6: too many "
                                                 "permissions on the allocation");
    // The same channel towards an address that already has a permission adds none and succeeds, so
    // it was the permission and not the channel that was refused above.
    Request bindKnown(Method::ChannelBind, ++seed);
    bindKnown.channel(0x4000).peer(peers(5, 1)[0]);
    EXPECT_TRUE(view(askSigned(bindKnown, other)).is(Method::ChannelBind, Class::SuccessResponse));
}

TEST_F(EngineTest, ClientGoneAndCloseAllEndAllocationsQuietly) {
    allocate(1);
    const FiveTuple other{addr("1.2.3.4", 6), kServer};
    allocate(2, std::nullopt, other);
    EXPECT_EQ(chooser_.relays().open.size(), 2u);
    // Ends only the allocation of this 5-tuple; the one from port 6 keeps its socket until its
    // relay failure is reported.
    engine_.onClientGone(kTuple);
    EXPECT_EQ(engine_.find(kTuple), nullptr);
    EXPECT_EQ(chooser_.relays().open.size(), 1u);
    engine_.onClientGone(kTuple);  // no allocation: nothing happens
    engine_.onRelayFailed(*engine_.find(other));
    EXPECT_EQ(engine_.allocationCount(), 0u);
    allocate(3);
    engine_.closeAll();
    EXPECT_EQ(engine_.allocationCount(), 0u);
    EXPECT_TRUE(chooser_.relays().open.empty());
    EXPECT_FALSE(engine_.nextDeadline().has_value());
    // Far beyond any lifetime used here: no leftover deadline may fire for allocations that have
    // already ended.
    advanceTo(at(4000));
    EXPECT_TRUE(link_.sent().empty());
    EXPECT_TRUE(diag_.raw().empty());
}

// ---- Allocation records and counters ----

TEST_F(EngineTest, AllocationRecordsAndCountersForEachWayOfEnding) {
    struct Case {
        const char* name;
        EndReason reason;
        std::string words;
    };
    // Every case goes through the same traffic and then ends the allocation in its own way, so the
    // records may differ only in the reason and the duration.
    const Case kCases[] = {
        {"Refresh 0", EndReason::Refresh, "Refresh 0"},
        {"lifetime", EndReason::Lifetime, "lifetime ran out"},
        {"connection closed", EndReason::ConnectionClosed, "connection closed"},
        {"relay stopping", EndReason::RelayStopping, "relay stopping"},
        {"relayed socket failed", EndReason::RelaySocketFailed, "relayed socket failed"},
    };
    std::uint32_t seed = 10;
    std::uint64_t ended = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        diag_.clear();
        diag_.setLevel(log::Level::Info);
        const std::int64_t start = now_.monoMs;
        const auto relayed = allocate(++seed, 30);
        channelBind(++seed, 0x4001, kP1);
        createPermission(++seed, {kP1, kP3});
        // Two ChannelData of 3 bytes to the peer, one Send of 4 bytes; 5 bytes back.
        EXPECT_TRUE(send(test::channelData(0x4001, Bytes{1, 2, 3})).empty());
        EXPECT_TRUE(send(test::channelData(0x4001, Bytes{4, 5, 6})).empty());
        Request ind(Method::Send, ++seed, Class::Indication);
        ind.peer(kP3).add(Attr::Data, Bytes{7, 8, 9, 10});
        EXPECT_TRUE(send(ind.bytes()).empty());
        EXPECT_EQ(fromPeer(kP1, Bytes{1, 2, 3, 4, 5}).size(), 1u);
        // Moved by hand instead of with advanceTo(), since nothing is due within 12.345 s of an
        // allocation that lasts 30 s.
        now_.monoMs += 12'345;
        now_.wallMs += 12'345;
        switch (c.reason) {
            case EndReason::Refresh: {
                Request end(Method::Refresh, ++seed);
                end.lifetime(0);
                askSigned(end);
                break;
            }
            case EndReason::Lifetime: advanceTo(start + 30'000); break;
            case EndReason::ConnectionClosed: engine_.onClientGone(kTuple, now_); break;
            case EndReason::RelayStopping: engine_.closeAll(now_); break;
            case EndReason::RelaySocketFailed: engine_.onRelayFailed(allocation(), now_); break;
            // Listed only so that the switch covers the enumerators used here as well as Count; no
            // case in the table has this reason.
            case EndReason::Count: break;
        }
        EXPECT_EQ(engine_.allocationCount(), 0u);
        const std::string who = "client 1.2.3.4:5 UDP username \"1900000000:alice\" relayed " + relayed.toString();
        const std::string after = c.reason == EndReason::Lifetime ? "30.000s" : "12.345s";
        // Sums for each allocation: 3 + 3 + 4 bytes to peers in three datagrams and 5 bytes back
        // in one. Only payload counts, without headers or padding. The two permissions are kP1,
        // which the bind had already installed, and kP3.
        EXPECT_EQ(diag_.messages("INFO"),
                  (std::vector<std::string>{"allocation made: " + who + " lifetime 30s",
                                            "allocation ended: " + who + ": " + c.words + " after " + after +
                                                "; to peer 3 datagrams 10 bytes, to client 1 datagrams 5 bytes;"
                                                " permissions 2, channels 1"}));
        auto& st = engine_.stats();
        EXPECT_EQ(counterAt(st.allocationsEnded, c.reason).value(), 1u);
        ++ended;
        EXPECT_EQ(st.allocationsMade.value(), ended);
    }
    // The engine's counters run on across allocations, whereas the figures in the records start
    // afresh with each: after five cases there are 15 datagrams and 50 bytes to peers.
    const auto& st = engine_.stats();
    EXPECT_EQ(st.datagramsToPeer.value(), 3 * ended);
    EXPECT_EQ(st.bytesToPeer.value(), 10 * ended);
    EXPECT_EQ(st.datagramsToClient.value(), ended);
    EXPECT_EQ(st.bytesToClient.value(), 5 * ended);
}

TEST_F(EngineTest, RecordsAreSilentAtTheDefaultLevel) {
    allocate(1);
    Request end(Method::Refresh, 2);
    end.lifetime(0);
    askSigned(end);
    EXPECT_TRUE(diag_.raw().empty());
    // Counting does not depend on the log level: the end is counted although no record was
    // written.
    EXPECT_EQ(engine_.stats().allocationsEnded[static_cast<std::size_t>(EndReason::Refresh)].value(), 1u);
}

// The status page's view: each allocation's payload counts, kept at every
// level, the busiest first (the older among equals), cut at the limit.
TEST_F(EngineTest, SnapshotCopiesTheBusiestAllocations) {
    const FiveTuple quiet{addr("1.2.3.4", 6), kServer}, other{addr("5.6.7.8", 9), kServer};
    // Uses two seeds, one for the permission and seed + 1 for the indication, so callers leave a
    // gap of two. The permission is signed with the creds_ in force at the time, which is why
    // creds_ changes only before the third allocation.
    const auto sendTo = [&](std::uint32_t seed, const FiveTuple& t, const TransportAddress& peer, Bytes data) {
        Request perm(Method::CreatePermission, seed);
        perm.peer(peer);
        EXPECT_TRUE(view(askSigned(perm, t)).is(Method::CreatePermission, Class::SuccessResponse));
        Request ind(Method::Send, seed + 1, Class::Indication);
        ind.peer(peer).data(data);
        EXPECT_TRUE(send(ind.bytes(), t).empty());
    };
    EXPECT_EQ(engine_.snapshot(10, now_.monoMs).total, 0u);
    const auto first = allocate(1);
    sendTo(2, kTuple, kP1, Bytes{1, 2, 3, 4});
    EXPECT_EQ(fromPeer(kP1, Bytes{5, 6, 7, 8, 9}).size(), 1u);
    // The clock is moved without expire(). Ages follow from these steps: the first allocation is
    // 1000 + 1500 + 250 = 2750 ms old at the snapshot, the third 250 ms.
    now_.monoMs += 1'000;
    const auto second = allocate(4, std::nullopt, quiet);
    now_.monoMs += 1'500;
    creds_ = test::credentials(kSecret, "1900000000:bob", kRealm);
    const auto third = allocate(5, std::nullopt, other);
    sendTo(6, other, kP3, Bytes(9, 0xAB));  // as many bytes as the first, made later
    sendTo(8, other, kP3, Bytes{});         // a datagram without payload
    now_.monoMs += 250;

    const auto all = engine_.snapshot(10, now_.monoMs);
    EXPECT_EQ(all.transport, ClientTransport::Udp);
    EXPECT_EQ(all.total, 3u);
    // The first and the third have 9 bytes each, 4 + 5 against 9 + 0, so the tie goes to the older
    // one. The second has none and comes last, though it is older than the third.
    ASSERT_EQ(all.busiest.size(), 3u);
    const auto& a = all.busiest[0];
    EXPECT_EQ(a.client, kClient);
    EXPECT_EQ(a.username, "1900000000:alice");
    EXPECT_EQ(a.relayed, first);
    EXPECT_EQ(a.ageMs, 2'750);
    EXPECT_EQ(std::vector<std::uint64_t>({a.datagramsToPeer, a.bytesToPeer, a.datagramsToClient, a.bytesToClient}),
              std::vector<std::uint64_t>({1, 4, 1, 5}));
    const auto& c = all.busiest[1];
    EXPECT_EQ(c.client, other.client);
    EXPECT_EQ(c.username, "1900000000:bob");
    EXPECT_EQ(c.relayed, third);
    EXPECT_EQ(c.ageMs, 250);
    // Two datagrams but 9 bytes: the Send with an empty DATA attribute was relayed and counted as
    // a datagram.
    EXPECT_EQ(std::vector<std::uint64_t>({c.datagramsToPeer, c.bytesToPeer, c.datagramsToClient, c.bytesToClient}),
              std::vector<std::uint64_t>({2, 9, 0, 0}));
    EXPECT_EQ(all.busiest[2].client, quiet.client);
    EXPECT_EQ(all.busiest[2].relayed, second);
    EXPECT_EQ(all.busiest[2].bytesToPeer + all.busiest[2].bytesToClient, 0u);

    // The limit shortens the list but not the total, and keeps the front of the same order.
    const auto cut = engine_.snapshot(2, now_.monoMs);
    EXPECT_EQ(cut.total, 3u);
    ASSERT_EQ(cut.busiest.size(), 2u);
    EXPECT_EQ(cut.busiest[0].client, kClient);
    EXPECT_EQ(cut.busiest[1].client, other.client);
    EXPECT_TRUE(engine_.snapshot(0, now_.monoMs).busiest.empty());

    engine_.onClientGone(kTuple, now_);
    const auto after = engine_.snapshot(10, now_.monoMs);
    EXPECT_EQ(after.total, 2u);
    ASSERT_EQ(after.busiest.size(), 2u);
    EXPECT_EQ(after.busiest[0].client, other.client);
    EXPECT_TRUE(diag_.raw().empty());  // the default level: no records, the counts kept all the same
}

TEST_F(EngineTest, DropsAndRefusalsAreCountedByReason) {
    // One nonce serves several of the requests below: it stays valid for its client address until
    // it is too old and is not used up by a request.
    const auto good = nonce();
    Request bare(Method::Allocate, 1);
    bare.transport();
    send(bare.bytes());  // the first challenge is no failure
    Request stale(Method::Allocate, 2);
    stale.transport();
    send(stale.sign(creds_, nonce(kTuple, 61 * 60'000)));
    const auto expiredUser = test::credentials(kSecret, "1000:bob", kRealm);
    expired_.insert(expiredUser.username);
    Request expired(Method::Allocate, 3);
    expired.transport();
    send(expired.sign(expiredUser, good));
    Request wrong(Method::Allocate, 4);
    wrong.transport();
    send(wrong.signWith(creds_, good, Bytes(16, 0)));
    Request noNonce(Method::Allocate, 5);
    noNonce.transport();
    auto b = MessageBuilder::resume(noNonce.bytes());
    b.addText(Attr::Username, creds_.username).addText(Attr::Realm, kRealm).addMessageIntegrity(creds_.key);
    send(std::move(b).take());

    send(test::channelData(0x4001, Bytes{1}));  // no allocation yet
    allocate(6);
    send(test::channelData(0x4002, Bytes{1}));  // no such channel
    Request ind(Method::Send, 7, Class::Indication);
    ind.peer(kP1).add(Attr::Data, Bytes{1});
    send(ind.bytes());                           // no permission
    fromPeer(kP1, Bytes{1});                     // no permission
    send(Bytes(1600, 0));                        // too large
    send(Bytes{0, 1, 0});                        // malformed
    Request noData(Method::Send, 10, Class::Indication);
    noData.peer(kP1);
    send(noData.bytes());                        // malformed: no DATA
    send(Request(Method::Connect, 11).bytes());  // unhandled
    createPermission(8, {kP2});                  // refused peer
    channelBind(9, 0x4001, kP2);                 // refused peer

    auto& st = engine_.stats();
    // Reads one counter of the array by its reason. The expected values follow from the messages
    // above: for NoPermission, for example, one indication from the client and one datagram from
    // the peer, so data dropped in either direction share a counter.
    const auto drop = [&](Drop d) { return counterAt(st.dropped, d).value(); };
    EXPECT_EQ(drop(Drop::NoAllocation), 1u);
    EXPECT_EQ(drop(Drop::NoChannel), 1u);
    EXPECT_EQ(drop(Drop::NoPermission), 2u);
    EXPECT_EQ(drop(Drop::TooLarge), 1u);
    EXPECT_EQ(drop(Drop::Malformed), 2u);
    EXPECT_EQ(drop(Drop::Unhandled), 1u);
    const auto auth = [&](AuthFailure f) { return counterAt(st.authFailures, f).value(); };
    EXPECT_EQ(auth(AuthFailure::StaleNonce), 1u);
    EXPECT_EQ(auth(AuthFailure::BadUsername), 1u);
    EXPECT_EQ(auth(AuthFailure::BadIntegrity), 1u);
    EXPECT_EQ(auth(AuthFailure::MissingAttribute), 1u);
    // One refusal from CreatePermission and one from ChannelBind, both for kP2: they share a
    // counter even though they are logged at different levels.
    EXPECT_EQ(st.peersRefused.value(), 2u);
    EXPECT_EQ(st.allocationsMade.value(), 1u);
}

}  // namespace
}  // namespace zjo::turn
