/*
 * Relays traffic between TURN clients and their peers: a message from a client is either
 * ChannelData, which goes straight to the bound peer, or STUN, which is checked and dispatched by
 * class and method. Requests other than Binding pass through authenticated before they change
 * anything, and the answer goes back over the link they came in on. Allocations are owned by a map
 * keyed by 5-tuple, with an index by id and an ordered set of deadlines beside it; the three must
 * change together. Clock readings come in with the calls, so the owner has to call expire when
 * nextDeadline falls due. Datagrams from peers enter through onPeer, which writes the client's
 * framing into the space in front of the payload.
 */
#include "turn/engine/engine.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.hpp"
#include "common/quote.hpp"
#include "crypto/crypto.hpp"
#include "turn/codec/channel_data.hpp"

namespace zjo::turn {
namespace {

constexpr std::uint8_t kProtoUdp = 17, kProtoTcp = 6;  // REQUESTED-TRANSPORT (RFC 8656 §18.7)
constexpr std::uint8_t kFamilyIpv4 = 0x01;                // REQUESTED-ADDRESS-FAMILY (RFC 8656 §18.11)
// 52 letters, followed by the terminating zero that makes the array 53 long. drawToken relies on
// the 52 for both its remainder and its limit of 208, so the three change together.
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The attribute when it is present with exactly this size; a wrong size counts as absent.
std::optional<AttributeView> findOfSize(const MessageView& m, Attr type, std::size_t size) {
    // Meant for optional attributes: an EVEN-PORT of 2 bytes, say, is treated as if the client had
    // not asked for an even port, and the request is not refused for it.
    auto a = m.find(type);
    if (a && a->value.size() != size) return std::nullopt;
    return a;
}

std::string_view transportName(ClientTransport t) { return t == ClientTransport::Tcp ? "TCP" : "UDP"; }

// Milliseconds as seconds with three decimals.
std::string seconds(std::int64_t ms) {
    // A negative remainder would put a minus sign among the decimals.
    if (ms < 0) ms = 0;
    // 12045 ms leaves the remainder 45, which gets one zero in front and so becomes "12.045s";
    // without the padding it would read "12.45s".
    std::string frac = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac + "s";
}

// LIFETIME when present, 4 bytes and below the maximum; else the default.
std::int64_t grantedLifetime(const MessageView& m) {
    // The comparison is strict, so a client that asks for exactly the maximum gets the default
    // too. An explicit 0 passes through unchanged: refresh takes it as a request to delete,
    // allocate refuses it.
    if (const auto a = m.find(Attr::Lifetime)) {
        if (const auto v = decodeUint32(a->value); v && *v < kMaxLifetimeS) return *v;
    }
    return kDefaultLifetimeS;
}

}  // namespace

std::string Engine::failedLine(std::string_view what, const MessageView& m, const TransportAddress& client,
                               std::string_view cause) {
    std::string line = "Failed to handle datagram: ";
    line.append(what).append(" ").append(methodName(m.method())).append("-").append(className(m.cls()));
    line.append(" from ").append(client.toString()).append(": ").append(cause);
    return line;
}

void Engine::failedDatagram(std::string_view what, const MessageView& m, const TransportAddress& client,
                            std::string_view cause) const {
    // A callable is handed over instead of a finished line, which leaves it to the channel whether
    // the text is built at all. The captured views need to last only for this call.
    diagnostics().error([&] { return failedLine(what, m, client, cause); });
}

void reportSendFailure(log::Channel& diagnostics, Traffic traffic, const TransportAddress& subject,
                       const Error& error) {
    // What `subject` holds depends on the direction: for the two kinds of traffic to a peer the
    // callers here pass the client's address, for the two kinds to a client the address of the
    // peer whose datagram was being relayed.
    switch (traffic) {
        case Traffic::ChannelDataToPeer:
            diagnostics.error([&] {
                return "Failed to handle datagram: unable to handle ChannelData from " + subject.toString() +
                       ": failed writing to socket: " + error.text;
            });
            return;
        case Traffic::SendToPeer:
            diagnostics.error([&] {
                return "Failed to handle datagram: failed to handle Send-indication from " + subject.toString() +
                       ": failed writing to socket: " + error.text;
            });
            return;
        case Traffic::ChannelDataToClient:
            diagnostics.error(
                [&] { return "Failed to send ChannelData from allocation " + subject.toString() + " " + error.text; });
            return;
        case Traffic::DataIndicationToClient:
            diagnostics.error([&] {
                return "Failed to send DataIndication from allocation " + subject.toString() + " " + error.text;
            });
            return;
    }
}

std::optional<std::uint16_t> Allocation::channelFor(const TransportAddress& peer) const {
    // channelBind stores peers in canonical form, so the lookup has to convert as well; an IPv4
    // peer given in its IPv6-mapped form would otherwise miss its own channel.
    const auto it = channelByPeer_.find(TransportAddress{peer.ip.canonical(), peer.port});
    if (it == channelByPeer_.end()) return std::nullopt;
    return it->second;
}

namespace {

// The key of the answer budget's hash, so that no one can tell which
// sources share a bucket; a failed draw leaves the hash unkeyed.
std::uint64_t budgetKey(RandomSource& random) {
    std::array<std::uint8_t, 8> b{};
    if (!random.fill(b)) return 0;
    return load64(b, 0);
}

}  // namespace

// budget_ is built from settings_ and not from the parameter, which has been moved from by then,
// so settings_ must stay declared ahead of budget_. The configured answer rate applies to UDP,
// where a source address can be forged; an engine for TCP passes a rate of 0.
Engine::Engine(EngineSettings settings, PortChooser& chooser, RandomSource& random)
    : settings_(std::move(settings)),
      chooser_(chooser),
      random_(random),
      budget_(settings_.transport == ClientTransport::Udp ? settings_.answersPerSecond : 0, settings_.answerBurst,
              budgetKey(random)) {
    // From here on diagnostics() can be used without a test for null.
    if (!settings_.diagnostics) settings_.diagnostics = log::Channel::quiet();
}

// The allocations are ended here, while the members they are counted and reported with still
// exist.
Engine::~Engine() { closeAll(); }

// The map keeps ownership. The pointer is good until remove or closeAll drops the allocation, so a
// caller that removes it must not touch it afterwards.
Allocation* Engine::find(const FiveTuple& tuple) {
    const auto it = allocations_.find(tuple);
    return it == allocations_.end() ? nullptr : it->second.get();
}

std::string Engine::noAllocationCause(const FiveTuple& t) const {
    return "no allocation found " + t.client.toString() + ":" + t.server.toString();
}

// A failed send is ignored on purpose: to the client it looks like a lost answer, and STUN clients
// on UDP repeat a request that gets none. allocate recognises such a repeat by its transaction ID.
void Engine::respond(ClientLink& link, std::span<const std::uint8_t> bytes) { (void)link.send(bytes); }

void Engine::onClient(ClientLink& link, const FiveTuple& tuple, std::span<const std::uint8_t> message,
                      const Now& now) {
    // The relay's own listener as a client would be the relay answering
    // itself: one forged datagram would circle for ever.
    if (ownAddress(tuple.client)) return drop(Drop::OwnAddress);
    // The limit is itself the first size refused: with a maximum of 1600, a message of 1599 bytes
    // passes and one of 1600 is dropped.
    if (message.size() >= settings_.maxClientMessage) return drop(Drop::TooLarge);
    // Both kinds of message arrive on the same port and differ in their first two bits: 00 for
    // STUN, 01 for the channel numbers 0x4000 to 0x7FFF. Whatever is not a ChannelData frame goes
    // on to the STUN parser.
    if (const auto cd = parseChannelData(message)) {
        handleChannelData(tuple, cd->number, cd->data);
        return;
    }
    const auto m = MessageView::parse(message);
    if (!m) {
        drop(Drop::Malformed);
        diagnostics().error([&] {
            return std::string("Failed to handle datagram: failed to create stun message from packet: ")
                .append(describe(m.error()));
        });
        return;
    }
    // MESSAGE-INTEGRITY covers nothing after it, so what follows it is
    // ignored (RFC 8489 §14.5): the message is judged as if it ended there.
    // Otherwise a captured request could be replayed with attributes added.
    // Only requests are authenticated, so only they are cut; indications
    // keep pointing into the received buffer, which relayed data must do
    // until the I/O edge ends its batch (a Send indication's DATA).
    if (const auto mi = m->cls() == Class::Request ? m->find(Attr::MessageIntegrity) : std::nullopt) {
        // The end is the attribute's offset, its 4-byte header and its padded value. At offset 100
        // with a 20-byte MAC that is 124; in a message of 132 bytes the last 8, the size of a
        // FINGERPRINT, are cut off.
        const std::size_t end = mi->offset + 4 + pad4(mi->value.size());
        if (end < m->bytes().size()) {
            // A copy is needed because the length field has to be rewritten and the received bytes
            // are read-only. `cut` is a view into this copy, so nothing that handleStun keeps for
            // later may point into the message.
            std::vector<std::uint8_t> covered(m->bytes().begin(), m->bytes().begin() + static_cast<std::ptrdiff_t>(end));
            // The STUN length field, at byte 2, leaves out the 20-byte header: an end of 124 is
            // written as 104. With the old length the shortened message would contradict its own
            // header.
            store16(covered, 2, static_cast<std::uint16_t>(end - kHeaderSize));
            if (const auto cut = MessageView::parse(covered)) handleStun(link, tuple, *cut, now);
            return;
        }
    }
    handleStun(link, tuple, *m, now);
}

void Engine::handleStun(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    // Requests and timers keep it; relayed data need not.
    lastNow_ = now;
    // Such messages are counted and reported but get no answer.
    const auto unhandled = [&](std::string_view kind, std::string_view name) {
        drop(Drop::Unhandled);
        failedDatagram("unhandled STUN packet", m, t.client,
                       [&] { return std::string(kind) + ": " + std::string(name); });
    };
    // Send is the one indication a client may give the relay; Data indications travel the other
    // way, so one that arrives here is unexpected.
    if (m.cls() == Class::Indication) {
        if (m.method() == static_cast<std::uint16_t>(Method::Send)) return sendIndication(t, m);
        return unhandled("unexpected method", methodName(m.method()));
    }
    // The engine sends no requests of its own, so a success or error response from a client
    // answers nothing.
    if (m.cls() != Class::Request) return unhandled("unexpected class", className(m.cls()));
    switch (static_cast<Method>(m.method())) {
        case Method::Binding: return binding(link, t, m, now);
        case Method::Allocate: return allocate(link, t, m, now);
        case Method::Refresh: return refresh(link, t, m, now);
        case Method::CreatePermission: return createPermission(link, t, m, now);
        case Method::ChannelBind: return channelBind(link, t, m, now);
        default: return unhandled("unexpected method", methodName(m.method()));
    }
}

// The budget is asked with the IP address alone, so a source gains nothing by changing its port.
// Call this once per answer, just before sending it, and send nothing when it returns false.
bool Engine::mayAnswerUnauthenticated(const FiveTuple& t, const Now& now) {
    if (budget_.take(t.client.ip, now.monoMs)) return true;
    drop(Drop::AnswerBudget);
    return false;
}

void Engine::binding(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    // Binding is answered without credentials, so the budget is what limits the answers that a
    // flood of forged sources can draw.
    if (!mayAnswerUnauthenticated(t, now)) return;
    MessageBuilder b(Method::Binding, Class::SuccessResponse, m.transactionId());
    // The client learns its address as the relay sees it, which behind a NAT is the translated
    // one. FINGERPRINT goes last because STUN requires it to be the final attribute.
    b.addXorAddress(Attr::XorMappedAddress, t.client).addFingerprint();
    respond(link, b.bytes());
}

// Returns the key that verified the request, which the handlers then sign their success answers
// with. On an empty result the challenge or refusal has already been sent, or withheld for the
// budget, so the caller just returns.
std::optional<Key> Engine::authenticated(ClientLink& link, const FiveTuple& t, const MessageView& m,
                                         const Now& now) {
    // Nonces and credentials are judged by wall-clock time, while allocations, permissions and
    // channels run on the monotonic clock; the two must not be mixed. The transport is part of the
    // scope, so a nonce issued over UDP does not hold over TCP from the same address and port.
    auto outcome = authenticate(m, settings_.auth, NonceScope{settings_.transport, t.client}, now.wallMs);
    if (outcome.carryOut) {
        if (outcome.previousSecret) stats_.previousSecret.add();
        return outcome.key;
    }
    // Counted ahead of the budget check, so the failure counters go on rising in a flood whose
    // answers are being withheld. A first request without credentials has no failure set and is
    // not counted.
    if (outcome.failure) counterAt(stats_.authFailures, *outcome.failure).add();
    // Over budget: neither the answer nor its line, which a flood would buy.
    if (!mayAnswerUnauthenticated(t, now)) return std::nullopt;
    respond(link, outcome.answer);
    // A challenge has no cause and therefore writes no line; a 400 refusal does.
    if (!outcome.cause.empty()) failedDatagram("failed to handle", m, t.client, outcome.cause);
    return std::nullopt;
}

// Sends the plain error and reports it at the error level; answerSigned is the counterpart that
// signs the answer and leaves reporting to its caller. The callers have authenticated the request
// already, so the budget is not charged again.
void Engine::answerError(ClientLink& link, const FiveTuple& t, const MessageView& m, StunError code,
                         std::string_view cause) {
    respond(link, errorResponse(m, code));
    failedDatagram("failed to handle", m, t.client, cause);
}

namespace {

// What an Allocate request asks for, once its attributes pass the checks.
struct AllocateRequest {
    bool evenPort = false;
    // In seconds, as on the wire; install converts it to milliseconds. It can be 0 here, which
    // allocate turns down.
    std::int64_t lifetime = 0;
};

// Why an Allocate request is refused before anything is reserved.
struct Refusal {
    StunError code;
    // A view, so it must refer to a string literal or something else that outlives parseAllocate.
    std::string_view cause;
    bool unknownDontFragment = false;  // the answer lists DONT-FRAGMENT as unknown
};

// The order of the checks decides which error a request with several faults receives: one that has
// both DONT-FRAGMENT and a foreign address family is told of the unknown attribute. Nothing is
// reserved here, so a refusal leaves nothing to undo.
std::expected<AllocateRequest, Refusal> parseAllocate(const MessageView& m) {
    const auto transport = m.find(Attr::RequestedTransport);
    if (!transport) return std::unexpected(Refusal{StunError::BadRequest, "attribute not found"});
    if (transport->value.size() != 4) return std::unexpected(Refusal{StunError::BadRequest, "attribute size is invalid"});
    // The protocol number is the first of the four bytes; the other three are reserved and are not
    // looked at.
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
    ReservationToken token{};
    // 256 is 4 x 52 + 48, so without the limit the first 48 letters would come up more often than
    // the last four. A byte of 207 gives 207 % 52 = 51, the letter Z, while 208 is skipped.
    // Because bytes can be skipped, the loop draws 16 more until the token is full.
    for (std::size_t n = 0; n < token.size();) {
        std::array<std::uint8_t, 16> r{};
        if (!random.fill(r)) return std::nullopt;
        for (std::size_t k = 0; k < r.size() && n < token.size(); ++k)
            if (r[k] < 208) token[n++] = kLetters[r[k] % 52];
    }
    return token;
}

}  // namespace

void Engine::allocate(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    const auto key = authenticated(link, t, m, now);
    if (!key) return;
    if (Allocation* existing = find(t)) {
        // The transaction ID of the request that made the allocation marks a retransmission: its
        // first answer may have been lost, so it gets the same one again. A different ID is a new
        // request on a 5-tuple that is already in use.
        if (std::equal(existing->firstTid_.begin(), existing->firstTid_.end(), m.transactionId().begin())) {
            // The answer was stored without its MESSAGE-INTEGRITY, so it is signed afresh with the
            // key that verified this copy of the request, which may belong to another secret than
            // the first time. The lifetime in it is the one first granted, not the time that
            // remains.
            auto again = MessageBuilder::resume(existing->firstResponse_);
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
        // This answer has to name the attribute that was not understood, which errorResponse
        // cannot do because it carries the error code alone; hence it is built here.
        const std::uint16_t unknown[] = {static_cast<std::uint16_t>(Attr::DontFragment)};
        MessageBuilder b(m.method(), Class::ErrorResponse, m.transactionId());
        b.addErrorCode(r.code).addUnknownAttributes(unknown);
        respond(link, b.bytes());
        failedDatagram("failed to handle", m, t.client, r.cause);
        return;
    }

    // Created before the quota and the port are taken, so that it can hold the one and be named as
    // the owner of the other. It enters the maps in install, so an early return below simply
    // destroys it.
    auto owned = std::make_unique<Allocation>();
    if (settings_.quota) {
        const auto user = m.find(Attr::Username);  // present: the request is authenticated
        // Points into the request and is valid while that is being handled; install makes the copy
        // that the allocation keeps.
        const std::string_view name(reinterpret_cast<const char*>(user->value.data()), user->value.size());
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
        // Nothing gives the hold back explicitly. It lives in the allocation and goes with it,
        // whether a later step here fails or the allocation ends after long use.
        owned->quota_ = std::move(*hold);
    }
    // Declared after `owned`, so that on an early return the relayed socket is destroyed first,
    // while the allocation named as its owner still exists.
    std::optional<RelayedPort> port;
    std::optional<ReservationToken> token;
    if (request->evenPort) {
        auto even = reserveEvenPort(*owned);
        if (!even) return answerError(link, t, m, StunError::InsufficientCapacity, even.error());
        port = std::move(even->port);
        token = even->token;
    }
    // grantedLifetime lets 0 through for the sake of Refresh. An allocation made with it would be
    // due for removal the moment it was installed.
    if (request->lifetime == 0)
        return answerError(link, t, m, StunError::InsufficientCapacity,
                           "allocations must not be created with a lifetime of 0");
    if (!port) {
        auto any = chooser_.choose(PortParity::Any, owned.get());
        if (!any) return answerError(link, t, m, StunError::InsufficientCapacity, any.error().text);
        port = std::move(*any);
    }
    install(link, t, m, std::move(owned), std::move(*port), request->lifetime, token, *key, now);
}

std::expected<Engine::EvenPort, std::string_view> Engine::reserveEvenPort(Allocation& owner) {
    // The chooser looks for an even port itself and keeps its socket, so no
    // probe sockets are opened and none is lost to a race.
    auto even = chooser_.choose(PortParity::Even, &owner);
    if (!even) return std::unexpected("failed to allocate an even port");
    // If the draw fails, `even` goes out of scope with the return and takes the socket with it, so
    // no port stays occupied without an allocation.
    const auto token = drawToken(random_);
    if (!token) return std::unexpected("secure random source failed");
    return EvenPort{std::move(*even), *token};
}

void Engine::install(ClientLink& link, const FiveTuple& t, const MessageView& m, std::unique_ptr<Allocation> owned,
                     RelayedPort port, std::int64_t lifetime, const std::optional<ReservationToken>& token,
                     const Key& key, const Now& now) {
    // The reference stays good when `owned` is moved into the map, because the pointer moves and
    // not the allocation. For the same reason byId_ can keep a plain pointer.
    Allocation& a = *owned;
    a.tuple_ = t;
    // Ids count upwards and are not handed out again, so an id found in the deadlines cannot mean
    // a later allocation of the same client. They also keep apart the entries of two allocations
    // that are due in the same millisecond.
    a.id_ = nextId_++;
    // The link passed in is a reference for this call, but onPeer sends through it for as long as
    // the allocation lives.
    a.link_ = link.retain();
    a.relay_ = std::move(port.socket);
    a.relayed_ = port.relayed;
    // At a monotonic time of 5000 ms, a lifetime of 600 s gives an expiry at 605000 ms.
    a.expiresAt_ = now.monoMs + lifetime * 1000;
    a.madeAt_ = now.monoMs;
    if (const auto user = m.find(Attr::Username))
        a.username_.assign(reinterpret_cast<const char*>(user->value.data()), user->value.size());
    // Decided once, when the allocation is made. Without a record neither the opening nor the
    // closing line is offered, so raising the level later does not yield an end line for an
    // allocation whose start was not told.
    if (diagnostics().enabled(log::Level::Info)) a.record_ = std::make_unique<Allocation::Record>();
    std::copy(m.transactionId().begin(), m.transactionId().end(), a.firstTid_.begin());

    MessageBuilder b(Method::Allocate, Class::SuccessResponse, m.transactionId());
    b.addXorAddress(Attr::XorRelayedAddress, a.relayed_)
        .addUint32(Attr::Lifetime, static_cast<std::uint32_t>(lifetime))
        .addXorAddress(Attr::XorMappedAddress, t.client);
    if (token) b.add(Attr::ReservationToken, crypto::bytesOf(std::string_view(token->data(), token->size())));
    // Stored before the signature is added: allocate resumes from these bytes and signs them
    // itself, and a signature already inside would leave the repeat with two.
    a.firstResponse_.assign(b.bytes().begin(), b.bytes().end());
    b.addMessageIntegrity(key);

    byId_.emplace(a.id_, &a);
    allocations_.emplace(t, std::move(owned));
    // scheduledAt_ has to equal the time in the allocation's entry in deadlines_, since schedule
    // and remove find that entry by the pair of time and id. If they differed, the erase would
    // miss and leave a stale entry behind.
    a.scheduledAt_ = a.expiresAt_;
    deadlines_.emplace(a.scheduledAt_, a.id_);
    stats_.allocationsMade.add();
    if (a.record_)
        diagnostics().info([&] {
            return "allocation made: client " + t.client.toString() + " " +
                   std::string(transportName(settings_.transport)) + " username " + quote(a.username_) +
                   " relayed " + a.relayed_.toString() + " lifetime " + std::to_string(lifetime) + "s";
        });
    // Sent last, so that the allocation can already be found when the client's next message
    // arrives.
    respond(link, b.bytes());
}

void Engine::refresh(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    const auto key = authenticated(link, t, m, now);
    if (!key) return;
    const std::int64_t lifetime = grantedLifetime(m);
    Allocation* a = find(t);
    if (lifetime != 0) {
        if (a == nullptr) return failedDatagram("failed to handle", m, t.client, noAllocationCause(t));
        a->expiresAt_ = now.monoMs + lifetime * 1000;
        // Has an effect when the new expiry is earlier than the entry, as when an allocation with
        // 600 s left is refreshed to 60 s. A later expiry leaves the entry alone, and sweep reads
        // expiresAt_ again when it comes due.
        schedule(*a, a->expiresAt_);
    } else if (a != nullptr) {
        // `a` dangles after this, and the answer below is built without it. A lifetime of 0 with
        // no allocation gets the same success, so a client that repeats a delete after losing the
        // answer is not told of an error.
        remove(*a, EndReason::Refresh, now.monoMs);
    }
    MessageBuilder b(Method::Refresh, Class::SuccessResponse, m.transactionId());
    b.addUint32(Attr::Lifetime, static_cast<std::uint32_t>(lifetime)).addMessageIntegrity(*key);
    respond(link, b.bytes());
}

// Decides on a peer before a permission or channel is made for it and leaves the answer to the
// caller. The data paths do not ask settings_.permit again: they rely on what was installed after
// passing here, and a client's renewal is judged anew.
Engine::Verdict Engine::judge(const FiveTuple& t, const TransportAddress& peer) {
    // Relayed sockets are IPv4: a peer without an IPv4 form cannot be reached.
    if (!peer.ip.canonical().is4()) return Verdict::FamilyMismatch;
    // Judged by IP address alone, as a permission covers all ports. The relay's own listeners are
    // compared below with their port, so other services on the same address are left to this rule.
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

// For refusals of an authenticated request: with MESSAGE-INTEGRITY the client can tell that the
// refusal comes from the relay and not from someone on the path. Writes no line.
void Engine::answerSigned(ClientLink& link, const MessageView& m, StunError code, const Key& key) {
    MessageBuilder b(m.method(), Class::ErrorResponse, m.transactionId());
    b.addErrorCode(code).addMessageIntegrity(key);
    respond(link, b.bytes());
}

void Engine::createPermission(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    Allocation* a = find(t);
    if (a == nullptr) return failedDatagram("failed to handle", m, t.client, noAllocationCause(t));
    const auto key = authenticated(link, t, m, now);
    if (!key) return;
    // Every peer is judged before any is installed: the request is carried
    // out whole or not at all, so a refused request leaves no permission.
    std::vector<TransportAddress> peers;
    // Also serves as the flag for a bad address: a non-empty text means the walk below stopped
    // early and `peers` is incomplete.
    std::string malformed;
    m.forEach([&](const AttributeView& attr) {
        // Returning true goes on to the next attribute. A request may name several peers, so other
        // attributes are passed over and the walk continues to the end.
        if (attr.type != static_cast<std::uint16_t>(Attr::XorPeerAddress)) return true;
        // The transaction ID is needed because an IPv6 address is XORed with the magic cookie
        // followed by that ID; an IPv4 one uses the cookie alone.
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
        // An empty cause means that the refusal has been told elsewhere, as judge does for
        // forbidden peers.
        if (!cause.empty()) failedDatagram("failed to handle", m, t.client, cause);
    };
    if (!malformed.empty()) return refuse(StunError::BadRequest, malformed);
    if (peers.empty()) return refuse(StunError::BadRequest, "attribute not found");
    // One IPv6 peer refuses the whole request, but just the IPv6 ones are counted: two IPv4 peers
    // and one IPv6 peer add 1 to the counter and install nothing.
    const auto ipv6 = std::count_if(peers.begin(), peers.end(), [](const auto& p) { return !p.ip.canonical().is4(); });
    if (ipv6 > 0) {
        for (auto n = ipv6; n > 0; --n) stats_.peersRefused.add();
        return refuse(StunError::PeerAddressFamilyMismatch, "peer address family mismatch");
    }
    // Each refused peer is told at the information level; the refusal itself
    // is the client's business and writes nothing at the error level.
    bool forbidden = false;
    // judge stands on the left of the || so that it runs for each peer. The other way round, the
    // first refusal would cut the evaluation short and later peers would be neither counted nor
    // told.
    for (const auto& p : peers) forbidden = judge(t, p) != Verdict::Allowed || forbidden;
    if (forbidden) return refuse(StunError::Forbidden, {});
    std::vector<IpAddress> ips;
    for (const auto& p : peers) ips.push_back(p.ip.canonical());
    // Room is checked for the whole list before the first permission goes in, which keeps the
    // request all or nothing at the limit as well.
    if (!roomForPermissions(*a, ips))
        return answerError(link, t, m, StunError::InsufficientCapacity, "too many permissions on the allocation");
    for (const auto& ip : ips) installPermission(*a, ip, now.monoMs);
    MessageBuilder b(Method::CreatePermission, Class::SuccessResponse, m.transactionId());
    b.addMessageIntegrity(*key);
    respond(link, b.bytes());
}

void Engine::channelBind(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now) {
    Allocation* a = find(t);
    if (a == nullptr) return failedDatagram("failed to handle", m, t.client, noAllocationCause(t));
    const auto key = authenticated(link, t, m, now);
    if (!key) return;
    const auto number = m.find(Attr::ChannelNumber);
    if (!number) return answerError(link, t, m, StunError::BadRequest, "attribute not found");
    if (number->value.size() != 4) return answerError(link, t, m, StunError::BadRequest, "attribute size is invalid");
    // The channel number is the first two of the four bytes; the rest is reserved.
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
    const TransportAddress p{peer->ip.canonical(), peer->port};
    // Number and peer must map one to one. With 0x4000 bound to peer A, asking for 0x4000 with B
    // fails on the number, asking for 0x4001 with A fails on the peer, and asking for 0x4000 with
    // A again is a renewal.
    const auto byNumber = a->channels_.find(channel);
    const auto byPeer = a->channelByPeer_.find(p);
    if ((byNumber != a->channels_.end() && byNumber->second.peer != p) ||
        (byPeer != a->channelByPeer_.end() && byPeer->second != channel))
        return answerError(link, t, m, StunError::BadRequest,
                           "you cannot use the same channel number with different peer");
    // The limit applies to new numbers, so a client that has all its channels in use can still
    // renew them.
    if (byNumber == a->channels_.end() && a->channels_.size() >= settings_.maxChannels)
        return answerError(link, t, m, StunError::InsufficientCapacity, "too many channel bindings on the allocation");
    // Checked before the binding is touched, because binding also installs a permission; a refusal
    // at this point leaves the channels as they were.
    if (!roomForPermissions(*a, std::span(&p.ip, 1)))
        return answerError(link, t, m, StunError::InsufficientCapacity, "too many permissions on the allocation");
    const std::int64_t expires = now.monoMs + settings_.channelLifetimeMs;
    if (byNumber != a->channels_.end()) {
        // The old deadline goes first, while the channel still holds its position. Left in place,
        // it would make sweep remove the renewed channel at its former expiry. The new one is
        // normally the latest, hence the hint at the end.
        a->channelDeadlines_.erase(byNumber->second.deadline);
        byNumber->second.deadline = a->channelDeadlines_.emplace_hint(a->channelDeadlines_.end(), expires, channel);
    } else {
        const auto deadline = a->channelDeadlines_.emplace_hint(a->channelDeadlines_.end(), expires, channel);
        a->channels_.emplace(channel, Allocation::Channel{p, deadline});
        // The reverse index, which onPeer uses to find the channel for an incoming datagram; it is
        // filled and emptied together with channels_.
        a->channelByPeer_.emplace(p, channel);
        if (a->record_) ++a->record_->channelsMade;
    }
    schedule(*a, expires);
    // Binding a channel gives the peer's IP address a permission too, or renews it, so the client
    // need not send a CreatePermission of its own.
    installPermission(*a, p.ip, now.monoMs);
    MessageBuilder b(Method::ChannelBind, Class::SuccessResponse, m.transactionId());
    b.addMessageIntegrity(*key);
    respond(link, b.bytes());
}

void Engine::sendIndication(const FiveTuple& t, const MessageView& m) {
    Allocation* a = find(t);
    if (a == nullptr) {
        drop(Drop::NoAllocation);
        return failedDatagram("failed to handle", m, t.client, [&] { return noAllocationCause(t); });
    }
    // Indications get no answer in STUN, so the counter and the line are the sole traces of a bad
    // one.
    const auto malformed = [&](std::string_view cause) {
        drop(Drop::Malformed);
        failedDatagram("failed to handle", m, t.client, cause);
    };
    const auto data = m.find(Attr::Data);
    if (!data) return malformed("attribute not found");
    const auto peerAttr = m.find(Attr::XorPeerAddress);
    if (!peerAttr) return malformed("attribute not found");
    const auto peer = decodeXorAddress(peerAttr->value, m.transactionId());
    if (!peer) return malformed(describe(peer.error()));
    const TransportAddress p{peer->ip.canonical(), peer->port};
    // Permissions are kept under the canonical address, which is why `p` was converted first and
    // why the port plays no part.
    if (!a->permissions_.contains(p.ip)) {
        drop(Drop::NoPermission);
        return failedDatagram("failed to handle", m, t.client,
                              "unable to handle send-indication, no permission added: " + p.toString());
    }
    // A permission is for an IP address, any port: the relay's own listening
    // ports on it stay out of reach.
    if (ownAddress(p)) {
        drop(Drop::NoPermission);
        return failedDatagram("failed to handle", m, t.client,
                              "unable to handle send-indication, peer is a listening address of this relay: " +
                                  p.toString());
    }
    // Counted before the send, so the figures cover datagrams offered to the relayed socket,
    // including those whose send then fails.
    countToPeer(*a, data->value.size());
    // The payload is passed on without a copy and still lies in the client's receive buffer.
    if (auto sent = a->relay_->forward(p, data->value, Traffic::SendToPeer, t.client); !sent)
        reportSendFailure(diagnostics(), Traffic::SendToPeer, t.client, sent.error());
}

void Engine::handleChannelData(const FiveTuple& t, std::uint16_t number, std::span<const std::uint8_t> data) {
    // The cause is built with the line, and only when the line is.
    const auto fail = [&](const auto& cause) {
        diagnostics().error([&] {
            return "Failed to handle datagram: unable to handle ChannelData from " + t.client.toString() + ": " +
                   cause();
        });
    };
    Allocation* a = find(t);
    if (a == nullptr) {
        drop(Drop::NoAllocation);
        return fail([&] { return noAllocationCause(t); });
    }
    // The number stands for the whole peer address, so a frame carries none. judge turned away the
    // relay's own listeners when the channel was bound, and that test is not repeated for each
    // frame.
    const auto ch = a->channels_.find(number);
    if (ch == a->channels_.end()) {
        drop(Drop::NoChannel);
        return fail([&] { return "no such channel bind " + hexNumber(number); });
    }
    countToPeer(*a, data.size());
    if (auto sent = a->relay_->forward(ch->second.peer, data, Traffic::ChannelDataToPeer, t.client); !sent)
        reportSendFailure(diagnostics(), Traffic::ChannelDataToPeer, t.client, sent.error());
}

// The datagram lies in `buffer` from kPeerHeadroom on, and the header for the client is written
// into the bytes before it, so the payload is not moved. The caller must supply room for
// kPeerHeadroom plus `length` rounded up to a multiple of 4.
void Engine::onPeer(Allocation& a, const TransportAddress& from, std::span<std::uint8_t> buffer, std::size_t length) {
    const TransportAddress peer{from.ip.canonical(), from.port};
    const std::size_t padded = pad4(length);
    // With a length of 5 the padded size is 8, and 3 bytes are cleared. They go out with the frame
    // and would otherwise show the client whatever the buffer held before.
    std::memset(buffer.data() + kPeerHeadroom + length, 0, padded - length);
    if (const auto ch = a.channelByPeer_.find(peer); ch != a.channelByPeer_.end()) {
        // The ChannelData header is 4 bytes, number and length. For a datagram of 5 bytes the
        // frame is 4 + 8 = 12 bytes, but its length field says 5, so the client can tell payload
        // from padding.
        const auto frame = buffer.subspan(kPeerHeadroom - 4, 4 + padded);
        store16(frame, 0, ch->second);
        store16(frame, 2, static_cast<std::uint16_t>(length));
        countToClient(a, length);
        if (auto sent = a.link_->forward(frame, Traffic::ChannelDataToClient, peer); !sent)
            reportSendFailure(diagnostics(), Traffic::ChannelDataToClient, peer, sent.error());
        return;
    }
    if (!a.permissions_.contains(peer.ip)) {
        // Unasked traffic from strangers is to be expected on a relayed port, so it is told at the
        // information level and not as an error.
        drop(Drop::NoPermission);
        diagnostics().info([&] {
            return "No Permission or Channel exists for " + peer.toString() + " on allocation " + a.relayed_.toString();
        });
        return;
    }
    // Nothing from the relay's own listener reaches a client as a peer's data.
    if (ownAddress(peer)) {
        drop(Drop::NoPermission);
        diagnostics().info([&] {
            return "Datagram from " + peer.toString() + ", a listening address of this relay, dropped on allocation " +
                   a.relayed_.toString();
        });
        return;
    }
    // Each Data indication gets a random transaction ID of its own. If the random source fails,
    // the datagram is dropped and reported like a failed send.
    TransactionId tid;
    if (auto r = random_.fill(tid); !r)
        return reportSendFailure(diagnostics(), Traffic::DataIndicationToClient, peer, r.error());
    // The header's size depends on the peer's address, so it is worked out first and the frame
    // begins that far before the payload. kPeerHeadroom must be at least as large.
    const std::size_t header = dataIndicationHeaderSize(peer);
    const auto frame = buffer.subspan(kPeerHeadroom - header, header + padded);
    writeDataIndicationHeader(frame, tid, peer, length);
    // Counts the peer's payload, without the header and padding added here, so the figures match
    // for channels and indications.
    countToClient(a, length);
    if (auto sent = a.link_->forward(frame, Traffic::DataIndicationToClient, peer); !sent)
        reportSendFailure(diagnostics(), Traffic::DataIndicationToClient, peer, sent.error());
}

// Addresses that already have a permission, or that come twice in the list, take no new room. With
// a limit of 3 and A and B held, the list A, C, C brings the count to 3 and fits; A, C, D would
// bring it to 4 and is refused. Renewals therefore work at the limit.
bool Engine::roomForPermissions(const Allocation& a, std::span<const IpAddress> peers) const {
    std::size_t count = a.permissions_.size();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const IpAddress ip = peers[i].canonical();
        if (a.permissions_.contains(ip)) continue;
        // A request names at most a hundred or so peers.
        bool repeated = false;
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = peers[j].canonical() == ip;
        if (!repeated && ++count > settings_.maxPermissions) return false;
    }
    return true;
}

void Engine::installPermission(Allocation& a, const IpAddress& ip, std::int64_t nowMono) {
    const std::int64_t expires = nowMono + settings_.permissionLifetimeMs;
    // The entry is made with an empty position, which is filled in below; the deadline stores the
    // address found in the map's key.
    const auto [it, added] = a.permissions_.try_emplace(ip.canonical());
    if (!added) {
        // A renewed permission must not keep its former deadline, or sweep would remove the
        // permission when that one came due. So each has exactly one entry among the deadlines.
        a.permissionDeadlines_.erase(it->second);
    } else if (a.record_) {
        ++a.record_->permissionsMade;
    }
    // Lifetimes are equal, so a new expiry is as a rule the latest.
    it->second = a.permissionDeadlines_.emplace_hint(a.permissionDeadlines_.end(), expires, it->first);
    schedule(a, expires);
}

// Each allocation has one entry in the deadlines: its earliest expiry of
// itself, a permission or a channel. Refreshes only push expiries later, so
// the entry is moved earlier here and recomputed when it comes due.
void Engine::schedule(Allocation& a, std::int64_t at) {
    // With the entry at 605000, a permission that expires at 305000 moves it there; a channel that
    // expires at 605000 then changes nothing.
    if (at >= a.scheduledAt_) return;
    // The entry is found by its old time, so this must come before scheduledAt_ is overwritten.
    deadlines_.erase({a.scheduledAt_, a.id_});
    a.scheduledAt_ = at;
    deadlines_.emplace(at, a.id_);
}

// Only what has expired is visited; the earliest of what stays is first in
// its deadlines.
void Engine::sweep(Allocation& a, std::int64_t nowMono) {
    // Expects that the allocation's own entry has already been taken out of deadlines_, as expire
    // does, and puts exactly one back at the end. Called with the entry still there, it would
    // leave two.
    auto& permissions = a.permissionDeadlines_;
    while (!permissions.empty() && permissions.begin()->first <= nowMono) {
        // The address is read from the deadline entry, so the permission goes first and the entry
        // after it.
        a.permissions_.erase(permissions.begin()->second);
        permissions.erase(permissions.begin());
    }
    auto& channels = a.channelDeadlines_;
    while (!channels.empty() && channels.begin()->first <= nowMono) {
        // Used without a test for the end: a channel is erased here together with its deadline, so
        // a deadline that remains has its channel.
        const auto ch = a.channels_.find(channels.begin()->second);
        // Done while `ch` is still valid, since the peer is read from it.
        a.channelByPeer_.erase(ch->second.peer);
        a.channels_.erase(ch);
        channels.erase(channels.begin());
    }
    // For an allocation that expires at 605000 with its next permission due at 305000, this gives
    // 305000. What had expired is gone by now, so the result lies after nowMono and the loop in
    // expire does not meet this allocation again in the same run.
    std::int64_t next = a.expiresAt_;
    if (!permissions.empty()) next = std::min(next, permissions.begin()->first);
    if (!channels.empty()) next = std::min(next, channels.begin()->first);
    a.scheduledAt_ = next;
    deadlines_.emplace(next, a.id_);
}

void Engine::expire(const Now& now) {
    lastNow_ = now;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now.monoMs) {
        // Copied and not bound by reference, because the entry is erased on the next line.
        const auto [at, id] = *deadlines_.begin();
        deadlines_.erase(deadlines_.begin());
        const auto it = byId_.find(id);
        if (it == byId_.end()) continue;
        Allocation& a = *it->second;
        // An allocation that has itself expired is removed whole, without first sweeping its
        // permissions and channels. Otherwise the entry came due for one of those, or is left from
        // before a refresh.
        if (a.expiresAt_ <= now.monoMs) {
            a.scheduledAt_ = 0;  // its entry is gone already
            remove(a, EndReason::Lifetime, now.monoMs);
        } else {
            sweep(a, now.monoMs);
        }
    }
}

AllocationSnapshot Engine::snapshot(std::size_t limit, std::int64_t nowMono) const {
    AllocationSnapshot out;
    out.transport = settings_.transport;
    out.total = allocations_.size();
    std::vector<const Allocation*> all;
    all.reserve(allocations_.size());
    for (const auto& [tuple, a] : allocations_) all.push_back(a.get());
    const auto busier = [](const Allocation* x, const Allocation* y) {
        // Busier means more payload bytes in both directions together. The id settles ties, so
        // allocations with equal traffic keep the same order from one snapshot to the next.
        const std::uint64_t bx = x->bytesToPeer_ + x->bytesToClient_, by = y->bytesToPeer_ + y->bytesToClient_;
        if (bx != by) return bx > by;
        return x->id_ < y->id_;  // made earlier
    };
    // A limit above the number of allocations is cut to it, and a limit of 0 yields the total with
    // an empty list. Only this many places are put in order; the rest stay unsorted.
    const std::size_t kept = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(), busier);
    out.busiest.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const Allocation& a = *all[i];
        // The age is held at 0 if the caller's time lies before the creation of the allocation.
        out.busiest.push_back(AllocationSummary{a.tuple_.client, a.username_, a.relayed_,
                                                std::max<std::int64_t>(0, nowMono - a.madeAt_), a.datagramsToPeer_,
                                                a.bytesToPeer_, a.datagramsToClient_, a.bytesToClient_});
    }
    return out;
}

// Empty when there are no allocations, as each one has an entry. The time can be earlier than any
// real expiry, because a refresh leaves the old entry in place; expire then removes nothing and
// sets a new one.
std::optional<std::int64_t> Engine::nextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

void Engine::ended(const Allocation& a, EndReason why, std::int64_t nowMono) {
    // The end is counted for each allocation, with or without a record; the line below needs one.
    counterAt(stats_.allocationsEnded, why).add();
    if (!a.record_) return;
    const auto& r = *a.record_;
    diagnostics().info([&] {
        return "allocation ended: client " + a.tuple_.client.toString() + " " +
               std::string(transportName(settings_.transport)) + " username " + quote(a.username_) +
               " relayed " + a.relayed_.toString() + ": " + std::string(describe(why)) + " after " +
               seconds(nowMono - a.madeAt_) + "; to peer " + std::to_string(a.datagramsToPeer_) + " datagrams " +
               std::to_string(a.bytesToPeer_) + " bytes, to client " + std::to_string(a.datagramsToClient_) +
               " datagrams " + std::to_string(a.bytesToClient_) + " bytes; permissions " +
               std::to_string(r.permissionsMade) + ", channels " + std::to_string(r.channelsMade);
    });
}

// The order matters: the closing line reads the allocation, and the two indexes are cleared by
// fields of it, so it is destroyed last. After the return `a` is gone and the caller must not use
// it.
void Engine::remove(Allocation& a, EndReason why, std::int64_t nowMono) {
    ended(a, why, nowMono);
    deadlines_.erase({a.scheduledAt_, a.id_});
    byId_.erase(a.id_);
    // Closing the relayed socket before the allocation goes keeps its reader
    // from delivering into freed state.
    a.relay_.reset();
    allocations_.erase(a.tuple_);
}

// Other allocations go on; the failed socket ends just its own, which no longer exists when this
// returns.
void Engine::onRelayFailed(Allocation& a, const Now& now) { remove(a, EndReason::RelaySocketFailed, now.monoMs); }

void Engine::onClientGone(const FiveTuple& tuple, const Now& now) {
    // A connection may close without having made an allocation, or after deleting it; then there
    // is nothing to do.
    if (Allocation* a = find(tuple)) remove(*a, EndReason::ConnectionClosed, now.monoMs);
}

void Engine::closeAll(const Now& now) {
    // Does not go through remove, which would erase from the map this loop is walking. All relayed
    // sockets are closed before the first allocation is freed. A second call finds the map empty
    // and counts nothing twice, so closing by hand before the destructor runs does no harm.
    for (auto& [tuple, a] : allocations_) {
        ended(*a, EndReason::RelayStopping, now.monoMs);
        a->relay_.reset();
    }
    allocations_.clear();
    byId_.clear();
    deadlines_.clear();
}

}  // namespace zjo::turn
