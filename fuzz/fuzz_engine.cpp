// The whole request handling of one entrance: a sequence of client messages
// (datagrams, or TCP stream pieces cut by the framer), peer datagrams, clock
// steps and connection ends, fed to the sans-I/O engine with the relay's real
// credential check, a real nonce key and the real peer policy. The harness
// can re-sign a message with the valid key and give it a fresh nonce, so
// mutated attributes still reach the authenticated paths.
//
// Input: records of [op][length: 2 bytes big-endian][payload].
//   op bits 0-2  what: 0-3 client message, 4 peer datagram, 5 clock step,
//                6 client connection gone, 7 relayed socket failed
//   op bit 3     re-sign: recompute MESSAGE-INTEGRITY with the key the
//                relay derives for the message's USERNAME and REALM
//   op bit 4     fresh nonce: an 80-byte NONCE gets a valid one
//   op bits 5-6  which of four clients
//   op bit 7     through the TCP framer of that client instead of as a datagram
//
// Besides memory errors the harness aborts when the engine breaks a promise:
// a success answer to a request that did not pass authentication, a relayed
// datagram towards a refused peer (the relay's own listening address and
// IPv6 peers included), or a refused peer's data reaching a client.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/endian.hpp"
#include "common/log_channel.hpp"
#include "crypto/crypto.hpp"
#include "relay/credentials.hpp"
#include "relay/peer_policy.hpp"
#include "turn/codec/framer.hpp"
#include "turn/codec/message.hpp"
#include "turn/engine/engine.hpp"

namespace {

using namespace zjo;
using namespace zjo::turn;

constexpr std::string_view kSecret = "fuzz shared secret";
constexpr std::string_view kRealm = "zjorvane";
// 2026-12-21 00:00:00 UTC; the seed usernames expire in 2030.
constexpr std::int64_t kStartWallMs = 1798156800000;
constexpr std::int64_t kStartMonoMs = 1000000;
constexpr std::uint16_t kFirstPort = 49160, kLastPort = 49260;
constexpr bool kAllowPrivate = false;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "engine broke a promise: %s\n", what);
    std::abort();
}

// The relay's listening address, where the harness's relayed ports live too.
const IpAddress kRelayIp = IpAddress::v4(192, 0, 2, 1);
constexpr std::uint16_t kListeningPort = 3478;
// The addresses never change here, and the clock stands still.
const OwnAddressCheck kOwn = relay::ownAddressCheck(
    kListeningPort, [] { return std::vector<IpAddress>{kRelayIp}; }, 10'000, [] { return std::int64_t{0}; });

// The harness's own judge of a refused peer, written from the documented
// list and not from the policy under test: the engine is given
// relay::blockedPeer and relay::ownAddressCheck, the harness checks the
// outcome against these literal ranges.
struct Range {
    std::array<std::uint8_t, 4> base;
    int prefix;
};
constexpr Range kAlwaysRefused[] = {
    {{127, 0, 0, 0}, 8},     // loopback
    {{0, 0, 0, 0}, 32},      // unspecified
    {{224, 0, 0, 0}, 4},     // multicast
    {{169, 254, 0, 0}, 16},  // link-local
};
constexpr Range kPrivate[] = {
    {{10, 0, 0, 0}, 8},
    {{172, 16, 0, 0}, 12},
    {{192, 168, 0, 0}, 16},
    {{100, 64, 0, 0}, 10},  // shared address space
};

bool within(const std::uint8_t* v4, const Range& r) {
    const std::uint32_t a = std::uint32_t{v4[0]} << 24 | std::uint32_t{v4[1]} << 16 | std::uint32_t{v4[2]} << 8 | v4[3];
    const std::uint32_t b = std::uint32_t{r.base[0]} << 24 | std::uint32_t{r.base[1]} << 16 |
                            std::uint32_t{r.base[2]} << 8 | r.base[3];
    const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
    return (a & mask) == (b & mask);
}

bool refused(const TransportAddress& peer) {
    const auto ip = peer.ip.bytes();
    // An IPv4 address, or its IPv4-mapped form ::ffff:a.b.c.d; every other
    // IPv6 peer is refused.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const std::uint8_t* v4 = nullptr;
    if (ip.size() == 4) v4 = ip.data();
    else if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) v4 = ip.data() + 12;
    if (v4 == nullptr) return true;
    for (const Range& r : kAlwaysRefused)
        if (within(v4, r)) return true;
    if (!kAllowPrivate)
        for (const Range& r : kPrivate)
            if (within(v4, r)) return true;
    // The relay's own listening address: 192.0.2.1:3478.
    return peer.port == 3478 && v4[0] == 192 && v4[1] == 0 && v4[2] == 2 && v4[3] == 1;
}

struct Harness;

// A client's way back: records every message sent to it.
class Link final : public ClientLink {
public:
    Status send(std::span<const std::uint8_t> bytes) override {
        sent.emplace_back(bytes.begin(), bytes.end());
        return {};
    }
    std::shared_ptr<ClientLink> retain() override { return self.lock(); }

    std::vector<std::vector<std::uint8_t>> sent;
    std::weak_ptr<Link> self;
};

class Socket final : public RelaySocket {
public:
    Socket(Harness& h, Allocation* owner) : h_(h), owner_(owner) {}
    ~Socket() override;
    Status sendTo(const TransportAddress& peer, std::span<const std::uint8_t> data) override {
        (void)data;
        if (refused(peer)) broken("relayed a datagram towards a refused peer");
        if (owner_ == nullptr) broken("sent through a probe socket");
        return {};
    }

private:
    Harness& h_;
    Allocation* owner_;
};

class Chooser final : public PortChooser {
public:
    explicit Chooser(Harness& h) : h_(h) {}
    Result<RelayedPort> choose(PortParity parity, Allocation* owner) override;

private:
    Harness& h_;
};

class FixedRandom final : public RandomSource {
public:
    Status fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = static_cast<std::uint8_t>(next_ += 0x9D);
        return {};
    }

private:
    std::uint8_t next_ = 0;
};

struct Client {
    std::shared_ptr<Link> link;
    FiveTuple tuple;
    Framer framer{kMaxClientMessage};
    std::vector<std::uint8_t> stream;
};

struct Harness {
    Harness() : chooser(*this), engine(settingsOnce(), chooser, random) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            c.link = std::make_shared<Link>();
            c.link->self = c.link;
            c.tuple.client = TransportAddress{IpAddress::v4(198, 51, 100, static_cast<std::uint8_t>(10 + i)),
                                              static_cast<std::uint16_t>(40000 + i)};
            c.tuple.server = TransportAddress{kRelayIp, kListeningPort};
        }
    }

    static EngineSettings& settingsOnce() {
        static EngineSettings s = [] {
            EngineSettings e;
            // Every diagnostic line is formatted (trace included) and then dropped.
            e.diagnostics = std::make_shared<log::Channel>([](std::string_view) {}, log::Level::Trace);
            e.auth.realm = std::string(kRealm);
            for (std::size_t i = 0; i < e.auth.nonceKey.size(); ++i) e.auth.nonceKey[i] = static_cast<std::uint8_t>(i);
            // The real check, wrapped so that the harness knows which key it gave out.
            auto real = relay::credentialCheck(std::string(kSecret), e.diagnostics);
            e.auth.check = [real](std::string_view user, std::string_view realm,
                                  const TransportAddress& client, std::int64_t nowMs) -> std::optional<Key> {
                auto k = real(user, realm, client, nowMs);
                Harness::lastKey = k;
                return k;
            };
            e.permit = relay::permissionCallback(kAllowPrivate);
            e.ownAddress = kOwn;
            return e;
        }();
        return s;
    }

    static inline std::int64_t wallMs = kStartWallMs;
    static inline std::optional<Key> lastKey;

    Now now() const { return Now{wallMs, monoMs}; }

    std::int64_t monoMs = kStartMonoMs;
    std::uint16_t nextPort = kFirstPort;
    std::map<Allocation*, Socket*> live;  // relayed sockets that read for an allocation
    std::array<Client, 4> clients;
    FixedRandom random;
    Chooser chooser;
    Engine engine;
};

Socket::~Socket() {
    if (owner_ != nullptr) h_.live.erase(owner_);
}

Result<RelayedPort> Chooser::choose(PortParity parity, Allocation* owner) {
    // Every seventh port is "in use", so the failure paths are walked too.
    std::uint16_t port = h_.nextPort;
    h_.nextPort = h_.nextPort == kLastPort ? kFirstPort : static_cast<std::uint16_t>(h_.nextPort + 1);
    // The range begins and ends even, so the port after an odd one is in it.
    if (parity == PortParity::Even && port % 2 != 0) ++port;
    if (port % 7 == 0) return fail("address already in use");
    auto socket = std::make_unique<Socket>(h_, owner);
    if (owner != nullptr) h_.live[owner] = socket.get();
    return RelayedPort{std::move(socket), TransportAddress{kRelayIp, port}};
}

bool needsAuth(const MessageView& m) {
    if (m.cls() != Class::Request) return false;
    const auto method = static_cast<Method>(m.method());
    return method == Method::Allocate || method == Method::Refresh || method == Method::CreatePermission ||
           method == Method::ChannelBind;
}

std::string_view text(std::span<const std::uint8_t> v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// The scope of the nonces the engine issues to a client (its entrance is UDP).
NonceScope scopeOf(const Client& c) { return NonceScope{ClientTransport::Udp, c.tuple.client}; }

// Gives an 80-byte NONCE a valid value for the client and recomputes
// MESSAGE-INTEGRITY with the key of the message's own USERNAME and REALM.
void prepare(std::vector<std::uint8_t>& msg, const Client& c, bool sign, bool freshNonce) {
    auto m = MessageView::parse(msg);
    if (!m) return;
    if (freshNonce) {
        if (const auto n = m->find(Attr::Nonce); n && n->value.size() == 80) {
            const std::string fresh = issueNonce(Harness::settingsOnce().auth.nonceKey, Harness::wallMs, scopeOf(c));
            std::memcpy(msg.data() + n->offset + 4, fresh.data(), fresh.size());
        }
    }
    if (!sign) return;
    const auto user = m->find(Attr::Username);
    const auto realm = m->find(Attr::Realm);
    const auto mi = m->find(Attr::MessageIntegrity);
    if (!user || !realm || !mi || mi->value.size() != 20) return;
    const std::string u(text(user->value)), r(text(realm->value));
    const Key key = relay::longTermKey(u, r, relay::password(kSecret, u));
    std::vector<std::uint8_t> covered(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(mi->offset));
    store16(covered, 2, static_cast<std::uint16_t>(mi->offset + 24 - kHeaderSize));
    const auto mac = crypto::hmacSha1(key, covered);
    std::memcpy(msg.data() + mi->offset + 4, mac.data(), mac.size());
}

// One message from a client, with the authentication promise checked on
// every answer it draws.
void deliver(Harness& h, Client& c, std::span<const std::uint8_t> msg) {
    Harness::lastKey.reset();
    const std::size_t before = c.link->sent.size();
    h.engine.onClient(*c.link, c.tuple, msg, h.now());
    const auto request = MessageView::parse(msg);
    for (std::size_t i = before; i < c.link->sent.size(); ++i) {
        // A client message is answered only when it is a request, and only
        // with a response of its own method and transaction.
        const auto answer = MessageView::parse(c.link->sent[i]);
        if (!answer) broken("an answer that is not a STUN message");
        if (!request || request->cls() != Class::Request || msg.size() >= kMaxClientMessage)
            broken("an answer to something that is not a request");
        if (answer->method() != request->method() ||
            !std::equal(answer->transactionId().begin(), answer->transactionId().end(),
                        request->transactionId().begin()))
            broken("an answer of another method or transaction");
        if (answer->cls() != Class::SuccessResponse && answer->cls() != Class::ErrorResponse)
            broken("an answer that is not a response");
        if (answer->cls() != Class::SuccessResponse || answer->method() == static_cast<std::uint16_t>(Method::Binding))
            continue;
        if (!needsAuth(*request)) broken("success answer to a message that is no such request");
        if (!Harness::lastKey) broken("success answer without a key from the credential check");
        const auto nonce = request->find(Attr::Nonce);
        if (!nonce ||
            !validNonce(Harness::settingsOnce().auth.nonceKey, text(nonce->value), Harness::wallMs, scopeOf(c)))
            broken("success answer to a request without a valid nonce for its client");
        if (!checkMessageIntegrity(*request, *Harness::lastKey))
            broken("success answer to a request whose integrity does not hold");
        if (!checkMessageIntegrity(*answer, *Harness::lastKey)) broken("success answer not signed with the key");
    }
    if (std::getenv("ZJO_FUZZ_TRACE") != nullptr) {
        for (std::size_t i = before; i < c.link->sent.size(); ++i) {
            const auto answer = MessageView::parse(c.link->sent[i]);
            const auto code = answer ? answer->find(Attr::ErrorCode) : std::nullopt;
            std::fprintf(stderr, "answer %s %s %d, allocations %zu\n",
                         answer ? methodName(answer->method()).c_str() : "-",
                         answer ? std::string(className(answer->cls())).c_str() : "ChannelData",
                         code ? decodeErrorCode(code->value).value_or(0) : 0, h.engine.allocationCount());
        }
    }
    // Bound the memory the records take.
    if (c.link->sent.size() > 64) c.link->sent.clear();
}

void stream(Harness& h, Client& c, std::span<const std::uint8_t> piece) {
    c.stream.insert(c.stream.end(), piece.begin(), piece.end());
    std::size_t at = 0;
    for (;;) {
        const auto step = c.framer.next(std::span<const std::uint8_t>(c.stream).subspan(at));
        if (step.kind == Framer::Kind::NeedMore) break;
        if (step.kind == Framer::Kind::NotTurn) {
            // The entrance ends such a connection with its allocation.
            h.engine.onClientGone(c.tuple);
            c.stream.clear();
            c.framer = Framer(kMaxClientMessage);
            return;
        }
        if (step.consumed == 0 || step.consumed > c.stream.size() - at) broken("framer consumed nothing or too much");
        if (step.kind == Framer::Kind::Frame) {
            if (step.frame.size() != step.consumed) broken("frame size differs from what was consumed");
            const std::vector<std::uint8_t> frame(step.frame.begin(), step.frame.end());
            deliver(h, c, frame);
        }
        at += step.consumed;
    }
    c.stream.erase(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(at));
    if (c.stream.size() > 4096) broken("framer kept more than one frame buffered");
}

void peerDatagram(Harness& h, std::span<const std::uint8_t> payload) {
    // [allocation index][4 or 16 address bytes marker][port 2][address][data]
    if (h.live.empty() || payload.size() < 4) return;
    auto it = h.live.begin();
    std::advance(it, payload[0] % h.live.size());
    Allocation& a = *it->first;
    const bool v6 = payload[1] & 1;
    const std::size_t ipSize = v6 ? 16 : 4;
    if (payload.size() < 4 + ipSize) return;
    TransportAddress from;
    from.port = load16(payload, 2);
    from.ip = *IpAddress::fromBytes(payload.subspan(4, ipSize));
    const auto data = payload.subspan(4 + ipSize);
    if (data.size() > kMaxClientMessage) return;
    std::vector<std::uint8_t> buffer(Engine::kPeerHeadroom + data.size() + Engine::kPeerTailroom);
    std::memcpy(buffer.data() + Engine::kPeerHeadroom, data.data(), data.size());

    std::size_t sentBefore = 0;
    Client* owner = nullptr;
    for (auto& c : h.clients)
        if (h.engine.find(c.tuple) == &a) owner = &c;
    if (owner != nullptr) sentBefore = owner->link->sent.size();
    h.engine.onPeer(a, from, buffer, data.size());
    if (owner != nullptr && owner->link->sent.size() > sentBefore && refused(from))
        broken("a refused peer's datagram reached the client");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness::wallMs = kStartWallMs;
    Harness h;
    std::span<const std::uint8_t> in(data, size);
    int records = 0;
    while (in.size() >= 3 && records++ < 64) {
        const std::uint8_t op = in[0];
        const std::size_t len = std::min<std::size_t>(load16(in, 1), in.size() - 3);
        std::vector<std::uint8_t> payload(in.begin() + 3, in.begin() + 3 + static_cast<std::ptrdiff_t>(len));
        in = in.subspan(3 + len);
        Client& c = h.clients[(op >> 5) & 3];
        switch (op & 7) {
            case 0: case 1: case 2: case 3:
                prepare(payload, c, op & 0x08, op & 0x10);
                if (op & 0x80) stream(h, c, payload);
                else deliver(h, c, payload);
                break;
            case 4: peerDatagram(h, payload); break;
            case 5: {
                // Up to about 18 hours, in steps the lifetimes notice.
                std::int64_t step = 0;
                for (std::size_t i = 0; i < payload.size() && i < 2; ++i) step = step << 8 | payload[i];
                step *= 1000;
                h.monoMs += step;
                Harness::wallMs += step;
                h.engine.expire(h.now());
                if (const auto next = h.engine.nextDeadline(); next && *next <= h.monoMs)
                    broken("something expired is still due");
                break;
            }
            case 6: h.engine.onClientGone(c.tuple); c.stream.clear(); c.framer = Framer(kMaxClientMessage); break;
            case 7:
                if (!h.live.empty()) {
                    auto it = h.live.begin();
                    std::advance(it, (payload.empty() ? 0 : payload[0]) % h.live.size());
                    h.engine.onRelayFailed(*it->first);
                }
                break;
        }
        // Every allocation still has its reading socket, and no socket outlives its allocation.
        if (h.live.size() != h.engine.allocationCount()) broken("relayed sockets and allocations differ in number");
    }
    h.engine.closeAll();
    if (!h.live.empty()) broken("a relayed socket outlived closeAll");
    return 0;
}
