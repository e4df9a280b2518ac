/*
 * Answers clients' requests and changes allocation state on their behalf. Except for Binding, a
 * request has to pass authenticated(), which either returns the key or has already finished with
 * the request, so callers simply return when it gives nothing. Allocate and Refresh authenticate
 * first, while CreatePermission and ChannelBind look up the allocation first. Checks come before
 * changes, so a refused request leaves the allocation as it was. Each new expiry is also put on
 * the deadline schedule, and success answers other than Binding's are signed with the returned
 * key.
 */
#include "turn/engine/engine.hpp"

#include <algorithm>
#include <string>

#include "common/endian.hpp"
#include "common/quote.hpp"
#include "crypto/crypto.hpp"
#include "turn/codec/channel_data.hpp"

// The requests: Binding, Allocate, Refresh, CreatePermission and
// ChannelBind, with authentication and the answers.
namespace zjo::turn {
namespace {

constexpr std::uint8_t kProtoUdp = 17, kProtoTcp = 6;  // REQUESTED-TRANSPORT (RFC 8656 §18.7)
constexpr std::uint8_t kFamilyIpv4 = 0x01;                // REQUESTED-ADDRESS-FAMILY (RFC 8656 §18.11)
// 52 letters followed by the terminating null, so an index must stay below 52.
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The attribute when it is present with exactly this size; a wrong size counts as absent.
std::optional<AttributeView> findOfSize(const MessageView& m, Attr type, std::size_t size) {
    auto a = m.find(type);
    if (a && a->value.size() != size) return std::nullopt;
    return a;
}

// LIFETIME when present, 4 bytes and below the maximum; else the default.
std::int64_t grantedLifetime(const MessageView& m) {
    // A value at or above the maximum gives the default rather than being cut to the maximum. Zero
    // passes through: refresh() takes it as a request to delete, and allocate() refuses it.
    if (const auto a = m.find(Attr::Lifetime)) {
        if (const auto v = decodeUint32(a->value); v && *v < kMaxLifetimeS) return *v;
    }
    return kDefaultLifetimeS;
}

}  // namespace

// The result of the send is ignored on purpose: over UDP a STUN client repeats a request that gets
// no answer.
void Engine::respond(ClientLink& link, std::span<const std::uint8_t> bytes) { (void)link.send(bytes); }

// The budget goes by IP address without the port, so all clients behind one address share it.
bool Engine::mayAnswerUnauthenticated(const FiveTuple& t, const Now& now) {
    if (budget_.take(t.client.ip, now.monoMs)) return true;
    drop(Drop::AnswerBudget);
    return false;
}

void Engine::binding(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    if (!mayAnswerUnauthenticated(t, now)) return;
    MessageBuilder b(Method::Binding, Class::SuccessResponse, m.transactionId());
    // FINGERPRINT is added last because STUN requires it to be the final attribute.
    b.addXorAddress(Attr::XorMappedAddress, t.client).addFingerprint();
    respond(link, b.bytes());
}

// Gives the key only when the request may be carried out. On an empty result the failure has been
// counted and any answer sent, so the caller must not answer again. Wall-clock time goes to the
// credential check and monotonic time to the budget.
std::optional<Key> Engine::authenticated(ClientLink& link, const FiveTuple& t, const MessageView& m,
                                         const Now& now) {
    auto outcome = authenticate(m, settings_.auth, NonceScope{settings_.transport, t.client}, now.wallMs);
    if (outcome.carryOut) {
        if (outcome.previousSecret) stats_.previousSecret.add();
        return outcome.key;
    }
    // Counted before the budget is asked, so the statistics still show failures that get no
    // answer.
    if (outcome.failure) counterAt(stats_.authFailures, *outcome.failure).add();
    // Over budget: neither the answer nor its line, which a flood would buy.
    if (!mayAnswerUnauthenticated(t, now)) return std::nullopt;
    respond(link, outcome.answer);
    if (!outcome.cause.empty()) failedDatagram("failed to handle", m, t.client, outcome.cause);
    return std::nullopt;
}

// Takes no key, so the answer carries no MESSAGE-INTEGRITY; answerSigned() is the variant that
// signs. It also writes the error line, which answerSigned() leaves to its caller.
void Engine::answerError(ClientLink& link, const FiveTuple& t, const MessageView& m, StunError code,
                         std::string_view cause) {
    respond(link, errorResponse(m, code));
    failedDatagram("failed to handle", m, t.client, cause);
}

namespace {

// What an Allocate request asks for, once its attributes pass the checks.
struct AllocateRequest {
    bool evenPort = false;
    // In seconds. Zero can appear here and is refused later, in allocate().
    std::int64_t lifetime = 0;
};

// Why an Allocate request is refused before anything is reserved.
struct Refusal {
    StunError code;
    // Only a view, so it must point at text that outlives the refusal, such as a string literal.
    std::string_view cause;
    bool unknownDontFragment = false;  // the answer lists DONT-FRAGMENT as unknown
};

// The first failed check decides the answer, so the order matters when a request has several
// faults: one with a bad transport and DONT-FRAGMENT is told about the transport.
std::expected<AllocateRequest, Refusal> parseAllocate(const MessageView& m) {
    const auto transport = m.find(Attr::RequestedTransport);
    if (!transport) return std::unexpected(Refusal{StunError::BadRequest, "attribute not found"});
    // Four bytes: the protocol number, then three reserved bytes that are not looked at.
    if (transport->value.size() != 4) return std::unexpected(Refusal{StunError::BadRequest, "attribute size is invalid"});
    if (transport->value[0] != kProtoUdp && transport->value[0] != kProtoTcp)
        return std::unexpected(
            Refusal{StunError::UnsupportedTransportProtocol, "RequestedTransport must be UDP or TCP"});
    if (m.find(Attr::DontFragment))
        return std::unexpected(Refusal{StunError::UnknownAttribute, "no support for DONT-FRAGMENT", true});
    // Relayed sockets are IPv4 only, so is every relayed address.
    if (const auto family = findOfSize(m, Attr::RequestedAddressFamily, 4); family && family->value[0] != kFamilyIpv4)
        return std::unexpected(
            Refusal{StunError::AddressFamilyNotSupported, "RequestedAddressFamily must be IPv4"});
    AllocateRequest r;
    // A wrongly sized EVEN-PORT counts as not sent, so such a request gets any port instead of an
    // error.
    r.evenPort = findOfSize(m, Attr::EvenPort, 1).has_value();
    if (r.evenPort && findOfSize(m, Attr::ReservationToken, 8))
        return std::unexpected(
            Refusal{StunError::BadRequest, "Request must not contain RESERVATION-TOKEN and EVEN-PORT"});
    r.lifetime = grantedLifetime(m);
    return r;
}

// A RESERVATION-TOKEN of letters, drawn without bias: bytes of 208 or more
// (4 x 52) are drawn again.
std::optional<ReservationToken> drawToken(RandomSource& random) {
    // A byte of 207 gives 207 % 52 = 51, the letter Z. Without the limit, 208 to 255 would land on
    // indexes 0 to 47 a fifth time and favour those letters. If the random source fails midway,
    // the partly filled token is discarded.
    ReservationToken token{};
    for (std::size_t n = 0; n < token.size();) {
        std::array<std::uint8_t, 16> r{};
        if (!random.fill(r)) return std::nullopt;
        for (std::size_t k = 0; k < r.size() && n < token.size(); ++k)
            if (r[k] < 208) token[n++] = kLetters[r[k] % 52];
    }
    return token;
}

}  // namespace

// Authenticates, looks for an existing allocation, checks the attributes, then takes a place in
// the quota and a port, and leaves the rest to install(). Until then nothing is registered with
// the engine, so every refusal can simply return.
void Engine::allocate(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    const auto key = authenticated(link, t, m, now);
    if (!key) return;
    if (Allocation* existing = find(t)) {
        // The same transaction ID means the client repeated its request, probably because the
        // answer was lost. It gets the first answer again, with the same relayed address, signed
        // afresh because the stored copy has no MESSAGE-INTEGRITY.
        if (existing->isFirst(m.transactionId())) {
            auto again = MessageBuilder::resume(existing->firstAnswer());
            again.addMessageIntegrity(*key);
            respond(link, again.bytes());
            return;
        }
        return answerError(link, t, m, StunError::AllocationMismatch, "relay already allocated for 5-TUPLE");
    }
    const auto request = parseAllocate(m);
    if (!request) {
        const Refusal& r = request.error();
        if (!r.unknownDontFragment) return answerError(link, t, m, r.code, r.cause);
        // answerError() cannot carry a list of unknown attributes, so this answer is built here.
        const std::uint16_t unknown[] = {static_cast<std::uint16_t>(Attr::DontFragment)};
        MessageBuilder b(m.method(), Class::ErrorResponse, m.transactionId());
        b.addErrorCode(r.code).addUnknownAttributes(unknown);
        respond(link, b.bytes());
        failedDatagram("failed to handle", m, t.client, r.cause);
        return;
    }

    // Created early to own what is acquired below. An early return destroys it along with whatever
    // it holds.
    auto owned = std::make_unique<Allocation>(settings_.maxPermissions, settings_.maxChannels);
    if (settings_.quota) {
        const auto user = m.find(Attr::Username);  // present: the request is authenticated
        const std::string_view name(reinterpret_cast<const char*>(user->value.data()), user->value.size());
        // Taken before any port is sought, so a user at the limit costs no socket.
        auto hold = settings_.quota->acquire(name);
        if (!hold) {
            stats_.quotaReached.add();
            answerSigned(link, m, StunError::AllocationQuotaReached, *key);
            // The client's business, as a refused peer is: told at the information level.
            diagnostics().info([&] {
                return "allocation quota reached: client " + t.client.toString() + " username " + quote(name) +
                       " holds " + std::to_string(settings_.quota->limit()) + " allocations";
            });
            return;
        }
        // From here the allocation carries the user's place in the quota, through the refusals
        // below as well as after install().
        owned->holdQuota(std::move(*hold));
    }
    std::optional<RelayedPort> port;
    std::optional<ReservationToken> token;
    if (request->evenPort) {
        auto even = reserveEvenPort(*owned);
        if (!even) return answerError(link, t, m, StunError::InsufficientCapacity, even.error());
        port = std::move(even->port);
        token = even->token;
    }
    // Tested after the even port, so a request that fails on both counts is told about the port. A
    // port already reserved is let go on return.
    if (request->lifetime == 0)
        return answerError(link, t, m, StunError::InsufficientCapacity,
                           "allocations must not be created with a lifetime of 0");
    if (!port) {
        auto any = chooser_.choose(PortParity::Any, owned.get());
        if (!any) return answerError(link, t, m, StunError::InsufficientCapacity, any.error().text);
        port = std::move(*any);
    }
    // The port is set on every path that reaches this line, so it can be dereferenced.
    install(link, t, m, std::move(owned), std::move(*port), request->lifetime, token, *key, now);
}

std::expected<Engine::EvenPort, std::string_view> Engine::reserveEvenPort(Allocation& owner) {
    // The chooser looks for an even port itself and keeps its socket, so no
    // probe sockets are opened and none is lost to a race.
    auto even = chooser_.choose(PortParity::Even, &owner);
    if (!even) return std::unexpected("failed to allocate an even port");
    const auto token = drawToken(random_);
    // Returning here drops the even port just chosen, so no port is kept without its token.
    if (!token) return std::unexpected("secure random source failed");
    return EvenPort{std::move(*even), *token};
}

// Fills in the allocation, registers it and answers. All refusals have been dealt with by now.
void Engine::install(ClientLink& link, const FiveTuple& t, const MessageView& m, std::unique_ptr<Allocation> owned,
                     RelayedPort port, std::int64_t lifetime, const std::optional<ReservationToken>& token,
                     const Key& key, const Now& now) {
    // The reference stays valid after the pointer is moved into the map, because the object itself
    // does not move.
    Allocation& a = *owned;
    // Copied, because the allocation outlives the message that holds the name.
    std::string username;
    if (const auto user = m.find(Attr::Username))
        username.assign(reinterpret_cast<const char*>(user->value.data()), user->value.size());
    // Lifetimes arrive in seconds and the clock runs in milliseconds: a lifetime of 600 sets the
    // expiry 600000 ms after now.
    a.make({.tuple = t,
            .id = nextId_++,
            .link = link.retain(),
            .relay = std::move(port.socket),
            .relayed = port.relayed,
            .username = std::move(username),
            .madeAt = now.monoMs,
            .expiresAt = now.monoMs + lifetime * 1000,
            .record = diagnostics().enabled(log::Level::Info)});

    MessageBuilder b(Method::Allocate, Class::SuccessResponse, m.transactionId());
    b.addXorAddress(Attr::XorRelayedAddress, a.relayed())
        .addUint32(Attr::Lifetime, static_cast<std::uint32_t>(lifetime))
        .addXorAddress(Attr::XorMappedAddress, t.client);
    if (token) b.add(Attr::ReservationToken, crypto::bytesOf(std::string_view(token->data(), token->size())));
    // Must come before addMessageIntegrity(): allocate() resumes this copy for a repeated request
    // and signs it then.
    a.rememberFirst(m.transactionId(), b.bytes());
    b.addMessageIntegrity(key);

    // This map holds a plain pointer while allocations_ owns the object, so an entry must not
    // outlive its allocation.
    byId_.emplace(a.id(), &a);
    allocations_.emplace(t, std::move(owned));
    // The time is noted on the allocation first and the deadline entry is made from it, so the two
    // agree. The entry carries the id instead of a pointer, so one left behind does not dangle.
    a.scheduled(a.expiresAt());
    deadlines_.emplace(a.scheduledAt(), a.id());
    stats_.allocationsMade.add();
    made(a, lifetime);
    // Sent last, so the allocation can already be found when the client starts to use it.
    respond(link, b.bytes());
}

// Extends the allocation, or deletes it when the lifetime is 0. Deleting one that is already gone
// still succeeds, so a client whose first answer was lost can repeat the request. Extending one
// that does not exist is only logged and gets no answer.
void Engine::refresh(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    const auto key = authenticated(link, t, m, now);
    if (!key) return;
    const std::int64_t lifetime = grantedLifetime(m);
    Allocation* a = find(t);
    if (lifetime != 0) {
        if (a == nullptr) return failedDatagram("failed to handle", m, t.client, noAllocationCause(t));
        a->refresh(now.monoMs + lifetime * 1000);
        schedule(*a, a->expiresAt());
    } else if (a != nullptr) {
        // The allocation must not be touched after this; the answer below uses only the message
        // and the lifetime.
        remove(*a, EndReason::Refresh, now.monoMs);
    }
    MessageBuilder b(Method::Refresh, Class::SuccessResponse, m.transactionId());
    b.addUint32(Attr::Lifetime, static_cast<std::uint32_t>(lifetime)).addMessageIntegrity(*key);
    respond(link, b.bytes());
}

// Decides whether a client may reach a peer: first the address family, then the configured rule,
// then the relay's own listening addresses. Each Forbidden verdict is counted and logged here, so
// callers need not do so.
Engine::Verdict Engine::judge(const FiveTuple& t, const TransportAddress& peer) {
    // Relayed sockets are IPv4: a peer without an IPv4 form cannot be reached.
    if (!peer.ip.canonical().is4()) return Verdict::FamilyMismatch;
    if (!settings_.permit(t.client, peer.ip)) {
        stats_.peersRefused.add();
        diagnostics().info(
            [&] { return "permission denied for client " + t.client.toString() + " to peer " + peer.ip.toString(); });
        return Verdict::Forbidden;
    }
    if (ownAddress(peer)) {
        stats_.peersRefused.add();
        diagnostics().info([&] {
            return "permission denied for client " + t.client.toString() + " to peer " + peer.toString() +
                   ", a listening address of this relay";
        });
        return Verdict::Forbidden;
    }
    return Verdict::Allowed;
}

// Signs but writes no line, so a caller that wants one in the log adds it.
void Engine::answerSigned(ClientLink& link, const MessageView& m, StunError code, const Key& key) {
    MessageBuilder b(m.method(), Class::ErrorResponse, m.transactionId());
    b.addErrorCode(code).addMessageIntegrity(key);
    respond(link, b.bytes());
}

// A request without an allocation is logged and gets no answer, and credentials are not looked at
// in that case.
void Engine::createPermission(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    Allocation* a = find(t);
    if (a == nullptr) return failedDatagram("failed to handle", m, t.client, noAllocationCause(t));
    const auto key = authenticated(link, t, m, now);
    if (!key) return;
    // Every peer is judged before any is installed: the request is carried
    // out whole or not at all, so a refused request leaves no permission.
    std::vector<TransportAddress> peers;
    // Stays empty unless an address fails to decode, so it also serves as the flag tested after
    // the walk.
    std::string malformed;
    // Walks all the attributes because one request may name several peers, each in its own
    // XOR-PEER-ADDRESS.
    m.forEach([&](const AttributeView& attr) {
        if (attr.type != static_cast<std::uint16_t>(Attr::XorPeerAddress)) return true;
        const auto peer = decodeXorAddress(attr.value, m.transactionId());
        if (!peer) {
            malformed = describe(peer.error());
            return false;
        }
        peers.push_back(*peer);
        return true;
    });
    const auto refuse = [&](StunError code, std::string_view cause) {
        answerSigned(link, m, code, *key);
        if (!cause.empty()) failedDatagram("failed to handle", m, t.client, cause);
    };
    if (!malformed.empty()) return refuse(StunError::BadRequest, malformed);
    if (peers.empty()) return refuse(StunError::BadRequest, "attribute not found");
    const auto ipv6 = std::count_if(peers.begin(), peers.end(), [](const auto& p) { return !p.ip.canonical().is4(); });
    if (ipv6 > 0) {
        // Counts one refusal for each unreachable peer: of three peers with two IPv6 ones, the
        // counter rises by 2, though the whole request is refused.
        for (auto n = ipv6; n > 0; --n) stats_.peersRefused.add();
        return refuse(StunError::PeerAddressFamilyMismatch, "peer address family mismatch");
    }
    // Each refused peer is told at the information level; the refusal itself
    // is the client's business and writes nothing at the error level.
    bool forbidden = false;
    // judge() stands left of the || so that it runs for every peer. The other way round, the first
    // refusal would skip the rest, along with their counts and log lines.
    for (const auto& p : peers) forbidden = judge(t, p) != Verdict::Allowed || forbidden;
    if (forbidden) return refuse(StunError::Forbidden, {});
    std::vector<IpAddress> ips;
    for (const auto& p : peers) ips.push_back(p.ip.canonical());
    // Asked for all the addresses together, before the first is installed, so a full allocation
    // does not end up with only some of them.
    if (!a->roomForPermissions(ips))
        return answerError(link, t, m, StunError::InsufficientCapacity, "too many permissions on the allocation");
    for (const auto& ip : ips) installPermission(*a, ip, now.monoMs);
    MessageBuilder b(Method::CreatePermission, Class::SuccessResponse, m.transactionId());
    b.addMessageIntegrity(*key);
    respond(link, b.bytes());
}

// Binds a channel number to a peer and installs a permission for the peer's IP. Every check,
// including room for the permission, comes before the first change.
void Engine::channelBind(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    Allocation* a = find(t);
    if (a == nullptr) return failedDatagram("failed to handle", m, t.client, noAllocationCause(t));
    const auto key = authenticated(link, t, m, now);
    if (!key) return;
    const auto number = m.find(Attr::ChannelNumber);
    if (!number) return answerError(link, t, m, StunError::BadRequest, "attribute not found");
    if (number->value.size() != 4) return answerError(link, t, m, StunError::BadRequest, "attribute size is invalid");
    // The number is in the first two bytes; the other two are reserved. 0x4001 passes the range
    // check below and 0x8000 does not.
    const std::uint16_t channel = load16(number->value, 0);
    if (!isChannelNumber(channel))
        return answerError(link, t, m, StunError::BadRequest, "channel number not in [0x4000, 0x7FFF]");
    const auto peerAttr = m.find(Attr::XorPeerAddress);
    if (!peerAttr) return answerError(link, t, m, StunError::BadRequest, "attribute not found");
    auto peer = decodeXorAddress(peerAttr->value, m.transactionId());
    if (!peer) return answerError(link, t, m, StunError::BadRequest, describe(peer.error()));
    if (const auto verdict = judge(t, *peer); verdict != Verdict::Allowed) {
        const auto code =
            verdict == Verdict::FamilyMismatch ? StunError::PeerAddressFamilyMismatch : StunError::Forbidden;
        answerSigned(link, m, code, *key);
        return failedDatagram("failed to handle", m, t.client,
                              verdict == Verdict::FamilyMismatch ? "peer address family mismatch"
                                                                 : "permission request administratively prohibited");
    }
    // Kept in canonical form because onPeer() looks the channel up by the sender's canonical
    // address.
    const TransportAddress p{peer->ip.canonical(), peer->port};
    switch (a->checkBind(channel, p)) {
        case Allocation::BindCheck::Conflict:
            return answerError(link, t, m, StunError::BadRequest,
                               "you cannot use the same channel number with different peer");
        case Allocation::BindCheck::Full:
            return answerError(link, t, m, StunError::InsufficientCapacity,
                               "too many channel bindings on the allocation");
        case Allocation::BindCheck::Allowed: break;
    }
    // Checked before the channel is bound, otherwise a full permission table would leave a channel
    // without its permission.
    if (!a->roomForPermissions(std::span(&p.ip, 1)))
        return answerError(link, t, m, StunError::InsufficientCapacity, "too many permissions on the allocation");
    const std::int64_t expires = now.monoMs + settings_.channelLifetimeMs;
    a->bindChannel(channel, p, expires);
    // The channel and the permission have separate lifetimes counted from the same moment, so each
    // schedules its own expiry.
    schedule(*a, expires);
    installPermission(*a, p.ip, now.monoMs);
    MessageBuilder b(Method::ChannelBind, Class::SuccessResponse, m.transactionId());
    b.addMessageIntegrity(*key);
    respond(link, b.bytes());
}

// Does not check for room itself: callers must have asked roomForPermissions() first.
void Engine::installPermission(Allocation& a, const IpAddress& ip, std::int64_t nowMono) {
    const std::int64_t expires = nowMono + settings_.permissionLifetimeMs;
    a.permit(ip, expires);
    schedule(a, expires);
}

}  // namespace zjo::turn
