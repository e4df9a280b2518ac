// The relay engine of one entrance (or one shard of it): requests and
// answers, allocations with their permissions and channel bindings, and the
// data path, as decisions over bytes. The I/O edge hands it what arrived and
// the current time; it answers through the interfaces below and never reads
// a clock, a socket or a random source itself. One thread calls an engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/address.hpp"
#include "common/error.hpp"
#include "common/log_channel.hpp"
#include "turn/codec/message.hpp"
#include "turn/engine/allocation.hpp"
#include "turn/engine/auth.hpp"
#include "turn/engine/limits.hpp"
#include "turn/engine/stats.hpp"

namespace zjo::turn {

struct Now {
    std::int64_t wallMs = 0;  // since the Unix epoch: nonces and username expiry
    std::int64_t monoMs = 0;  // monotonic: lifetimes
};

// Writes the error line for relayed data that could not be sent.
void reportSendFailure(log::Channel& diagnostics, Traffic traffic, const TransportAddress& subject,
                       const Error& error);

// The letters of a RESERVATION-TOKEN (RFC 8656 §18.9).
using ReservationToken = std::array<char, 8>;

struct RelayedPort {
    std::unique_ptr<RelaySocket> socket;
    TransportAddress relayed;  // the public address with the bound port
};

// Which relayed port an allocation takes: any free port of the range, or an
// even one (EVEN-PORT, RFC 8656 §14.6).
enum class PortParity : std::uint8_t { Any, Even };

// Opens relayed sockets on a free port of the range; it fails only when the
// range holds no free port of that parity. What peers send to the socket is
// handed to Engine::onPeer with `owner`; with no owner nothing is read.
class PortChooser {
public:
    virtual ~PortChooser() = default;
    virtual Result<RelayedPort> choose(PortParity parity, Allocation* owner) = 0;
};

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual Status fill(std::span<std::uint8_t> out) = 0;
};

using PermissionCallback = std::function<bool(const TransportAddress& client, const IpAddress& peer)>;
// True for a transport address the relay itself listens on. Such a peer is
// refused like a forbidden one, so that relayed data cannot loop through the
// relay's own listener; other ports of the same address (relayed ports of
// other clients) stay reachable.
using OwnAddressCheck = std::function<bool(const TransportAddress& peer)>;

struct EngineSettings {
    AuthSettings auth;
    // The transport clients reach this engine's entrance with: nonces are
    // bound to it, and the records name it.
    ClientTransport transport = ClientTransport::Udp;
    PermissionCallback permit;
    // Not set: no address is the relay's own. A client at one of these is
    // ignored: the relay does not talk to itself.
    OwnAddressCheck ownAddress;
    // Unauthenticated answers per source address over UDP (AnswerBudget);
    // perSecond 0: no limit. The relay gives each loop's engine its share of
    // the budget an address has over the whole relay. Over TCP the source has answered the handshake
    // and cannot be forged, so no budget applies.
    std::uint32_t answersPerSecond = kAnswersPerSecond;
    std::uint32_t answerBurst = kAnswerBurst;
    // Allocations per username, shared by every engine of the relay; none
    // handed in: no quota.
    std::shared_ptr<AllocationQuota> quota;
    std::int64_t channelLifetimeMs = 600'000;
    std::int64_t permissionLifetimeMs = 300'000;
    std::size_t maxClientMessage = kMaxClientMessage;  // messages of this size or more are dropped
    std::size_t maxPermissions = kMaxPermissions;
    std::size_t maxChannels = kMaxChannels;
    // Where the engine's diagnostic lines go; none handed in: nowhere.
    std::shared_ptr<log::Channel> diagnostics;
};

inline constexpr std::int64_t kDefaultLifetimeS = 600;
inline constexpr std::int64_t kMaxLifetimeS = 3600;  // requests of this or more get the default

// One allocation as the operator sees it: a copy, taken on the engine's thread.
struct AllocationSummary {
    TransportAddress client;
    std::string username;  // as the client sent it: outside input
    TransportAddress relayed;
    std::int64_t ageMs = 0;
    std::uint64_t datagramsToPeer = 0, bytesToPeer = 0, datagramsToClient = 0, bytesToClient = 0;
};

// The allocations of one engine at one moment.
struct AllocationSnapshot {
    ClientTransport transport = ClientTransport::Udp;
    std::size_t total = 0;                   // every allocation the engine holds
    std::vector<AllocationSummary> busiest;  // the most payload bytes both ways first
};

class Engine {
public:
    // Bytes the I/O edge must leave free before a peer's data (a Data
    // indication's header) and after it (padding to 4 bytes).
    static constexpr std::size_t kPeerHeadroom = 48;
    static constexpr std::size_t kPeerTailroom = 4;

    Engine(EngineSettings settings, PortChooser& chooser, RandomSource& random);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // One datagram, or one frame of a TCP stream, from a client.
    void onClient(ClientLink& link, const FiveTuple& tuple, std::span<const std::uint8_t> message, const Now& now);

    // One datagram from a peer at an allocation's relayed port. `buffer`
    // holds the data at [kPeerHeadroom, kPeerHeadroom + length) with
    // kPeerTailroom bytes after it; the engine writes its header in front.
    // Relayed data needs no time: nothing expires on its way through.
    void onPeer(Allocation& a, const TransportAddress& peer, std::span<std::uint8_t> buffer, std::size_t length);
    // The relayed socket failed to read: the allocation ends.
    void onRelayFailed(Allocation& a, const Now& now);
    void onRelayFailed(Allocation& a) { onRelayFailed(a, lastNow_); }
    // The client's TCP connection ended: its allocation ends.
    void onClientGone(const FiveTuple& tuple, const Now& now);
    void onClientGone(const FiveTuple& tuple) { onClientGone(tuple, lastNow_); }

    // Removes what has expired by now; the next time to call again, if any.
    void expire(const Now& now);
    std::optional<std::int64_t> nextDeadline() const;

    // Ends every allocation (the entrance closed), without telling clients.
    void closeAll(const Now& now);
    void closeAll() { closeAll(lastNow_); }

    // In the header: the data path in engine_data.cpp looks up every datagram's allocation.
    Allocation* find(const FiveTuple& tuple) {
        const auto it = allocations_.find(tuple);
        return it == allocations_.end() ? nullptr : it->second.get();
    }
    const EngineSettings& settings() const { return settings_; }
    log::Channel& diagnostics() const { return *settings_.diagnostics; }
    std::size_t allocationCount() const { return allocations_.size(); }
    // The `limit` allocations that relayed the most payload bytes both ways
    // (the older first among equals), copied; the others are only counted.
    // Costs a pass over the allocations and a copy of `limit` of them.
    AllocationSnapshot snapshot(std::size_t limit, std::int64_t nowMono) const;
    // Written on this engine's thread; any thread may read it.
    EngineStats& stats() { return stats_; }
    const EngineStats& stats() const { return stats_; }

private:
    void handleStun(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now);
    void handleChannelData(const FiveTuple& t, std::uint16_t number, std::span<const std::uint8_t> data);
    void binding(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now);
    // Whether an unauthenticated answer may go to this client now; a no is
    // counted as a drop.
    bool mayAnswerUnauthenticated(const FiveTuple& t, const Now& now);
    void allocate(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now);
    // The port EVEN-PORT asks for and the token that names it; the cause when
    // there is none.
    struct EvenPort {
        RelayedPort port;
        ReservationToken token;
    };
    std::expected<EvenPort, std::string_view> reserveEvenPort(Allocation& owner);
    // Makes the allocation on its reserved port and answers the request.
    void install(ClientLink& link, const FiveTuple& t, const MessageView& m, std::unique_ptr<Allocation> owned,
                 RelayedPort port, std::int64_t lifetime, const std::optional<ReservationToken>& token,
                 const Key& key, const Now& now);
    void refresh(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now);
    void createPermission(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now);
    void channelBind(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now);
    void sendIndication(const FiveTuple& t, const MessageView& m);

    // Authentication; answers the client itself when the request is not carried out.
    std::optional<Key> authenticated(ClientLink& link, const FiveTuple& t, const MessageView& m, const Now& now);
    void answerError(ClientLink& link, const FiveTuple& t, const MessageView& m, StunError code,
                     std::string_view cause);
    void respond(ClientLink& link, std::span<const std::uint8_t> bytes);
    // The line, and a cause given as a function, are built only when the
    // diagnostics take the line: a stranger can drive these once per frame.
    void failedDatagram(std::string_view what, const MessageView& m, const TransportAddress& client,
                        std::string_view cause) const;
    template <class MakeCause>
        requires std::is_invocable_r_v<std::string, MakeCause&>
    void failedDatagram(std::string_view what, const MessageView& m, const TransportAddress& client,
                        MakeCause&& cause) const {
        diagnostics().error([&] { return failedLine(what, m, client, cause()); });
    }
    static std::string failedLine(std::string_view what, const MessageView& m, const TransportAddress& client,
                                  std::string_view cause);

    // Whether a peer may be reached; a refusal is logged at the information level.
    enum class Verdict : std::uint8_t { Allowed, FamilyMismatch, Forbidden };
    Verdict judge(const FiveTuple& t, const TransportAddress& peer);
    bool ownAddress(const TransportAddress& peer) const {
        return settings_.ownAddress && settings_.ownAddress(peer);
    }
    // An error response that carries MESSAGE-INTEGRITY, for an authenticated
    // request refused for what it asked.
    void answerSigned(ClientLink& link, const MessageView& m, StunError code, const Key& key);
    void installPermission(Allocation& a, const IpAddress& ip, std::int64_t nowMono);
    void schedule(Allocation& a, std::int64_t at);
    // Sweeps the allocation's tables and files it again at its next expiry.
    void sweep(Allocation& a, std::int64_t nowMono);
    void remove(Allocation& a, EndReason why, std::int64_t nowMono);
    // The records of an allocation's start and end, at the information level.
    void made(const Allocation& a, std::int64_t lifetimeS);
    void ended(const Allocation& a, EndReason why, std::int64_t nowMono);
    void drop(Drop why) { counterAt(stats_.dropped, why).add(); }
    void countToPeer(Allocation& a, std::size_t bytes) {
        stats_.datagramsToPeer.add(), stats_.bytesToPeer.add(bytes);
        a.countToPeer(bytes);
    }
    void countToClient(Allocation& a, std::size_t bytes) {
        stats_.datagramsToClient.add(), stats_.bytesToClient.add(bytes);
        a.countToClient(bytes);
    }
    // The cause logged for a request that needs an allocation the 5-tuple lacks.
    std::string noAllocationCause(const FiveTuple& t) const;

    EngineSettings settings_;  // its channel set in the constructor, then never changed
    PortChooser& chooser_;
    RandomSource& random_;
    std::unordered_map<FiveTuple, std::unique_ptr<Allocation>, FiveTupleHash> allocations_;
    std::unordered_map<std::uint64_t, Allocation*> byId_;
    std::set<std::pair<std::int64_t, std::uint64_t>> deadlines_;
    std::uint64_t nextId_ = 1;
    Now lastNow_{};  // the time of the latest message or expiry, for ends that come without one
    EngineStats stats_;
    AnswerBudget budget_;
};

}  // namespace zjo::turn
