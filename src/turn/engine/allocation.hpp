// One allocation: the client's 5-tuple with its relayed socket and the link
// back, the tables of permissions and channel bindings with their expiry
// times, and what it relayed. The allocation keeps its tables consistent
// and within their limits; the engine decides what a request may install
// and keeps the allocation's one entry in its own deadlines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/codec/message.hpp"
#include "turn/engine/limits.hpp"

namespace zjo::turn {

// Relayed data on its way, for the line that reports a failed send.
enum class Traffic : std::uint8_t {
    ChannelDataToPeer,       // subject: the client
    SendToPeer,              // subject: the client
    ChannelDataToClient,     // subject: the peer
    DataIndicationToClient,  // subject: the peer
};

// The way back to one client: the UDP entrance's socket with the client's
// address, or the client's TCP connection.
class ClientLink {
public:
    virtual ~ClientLink() = default;
    // Sends one whole message (an answer); a failure means it was dropped.
    virtual Status send(std::span<const std::uint8_t> bytes) = 0;
    // Relays a peer's data. The bytes stay valid until the I/O edge finishes
    // the batch it is handling, so the send may wait for the batch's end; a
    // failure found then is reported through reportSendFailure.
    virtual Status forward(std::span<const std::uint8_t> frame, Traffic traffic, const TransportAddress& peer) {
        (void)traffic, (void)peer;
        return send(frame);
    }
    // A link that may be kept after this call, for the allocation.
    virtual std::shared_ptr<ClientLink> retain() = 0;
};

// An allocation's relayed socket. Destroying it closes the socket; after
// that no datagram of it reaches the engine.
class RelaySocket {
public:
    virtual ~RelaySocket() = default;
    virtual Status sendTo(const TransportAddress& peer, std::span<const std::uint8_t> data) = 0;
    // As sendTo, for data whose bytes stay valid until the I/O edge finishes
    // its batch (as ClientLink::forward).
    virtual Status forward(const TransportAddress& peer, std::span<const std::uint8_t> data, Traffic traffic,
                           const TransportAddress& client) {
        (void)traffic, (void)client;
        return sendTo(peer, data);
    }
};

struct FiveTuple {
    TransportAddress client;
    TransportAddress server;  // the entrance's local address
    friend bool operator==(const FiveTuple&, const FiveTuple&) = default;
};
struct FiveTupleHash {
    std::size_t operator()(const FiveTuple& t) const noexcept {
        return TransportAddressHash{}(t.client) * 31 + TransportAddressHash{}(t.server);
    }
};

// Permissions and channel bindings one allocation may hold; a request that
// would go beyond gets 508 and installs nothing. A call needs a few of each
// (one permission per address of the other side's candidates, one channel
// per candidate pair in use); a thousand is far beyond any client and keeps
// the memory of one allocation at its limits in the hundreds of KiB.
inline constexpr std::size_t kMaxPermissions = 1000;
inline constexpr std::size_t kMaxChannels = 1000;

// What an allocation relayed, payload bytes only.
struct RelayedCounts {
    std::uint64_t datagramsToPeer = 0, bytesToPeer = 0, datagramsToClient = 0, bytesToClient = 0;
};

class Allocation {
public:
    explicit Allocation(std::size_t maxPermissions = kMaxPermissions, std::size_t maxChannels = kMaxChannels);
    ~Allocation();
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;

    // What the allocation is made with, once its port is reserved. `record`:
    // keep the counts that only the record at its end tells.
    struct Made {
        FiveTuple tuple;
        std::uint64_t id = 0;
        std::shared_ptr<ClientLink> link;
        std::unique_ptr<RelaySocket> relay;
        TransportAddress relayed;
        std::string username;
        std::int64_t madeAt = 0;
        std::int64_t expiresAt = 0;
        bool record = false;
    };
    void make(Made made);
    // Held until the allocation goes, however it ends.
    void holdQuota(AllocationQuota::Hold hold) { quota_ = std::move(hold); }
    // The first Allocate's transaction and its success answer without
    // MESSAGE-INTEGRITY, for a retransmission of that request.
    void rememberFirst(std::span<const std::uint8_t, kTransactionIdSize> tid, std::span<const std::uint8_t> answer);
    bool isFirst(std::span<const std::uint8_t, kTransactionIdSize> tid) const;
    const std::vector<std::uint8_t>& firstAnswer() const { return firstAnswer_; }

    const FiveTuple& tuple() const { return tuple_; }
    std::uint64_t id() const { return id_; }
    const TransportAddress& relayed() const { return relayed_; }
    const std::string& username() const { return username_; }  // as the client sent it
    std::int64_t madeAt() const { return madeAt_; }
    ClientLink& link() const { return *link_; }
    RelaySocket& relay() const { return *relay_; }
    // Closes the relayed socket: no datagram of it reaches the engine after.
    void closeRelay();

    // The allocation's own lifetime.
    std::int64_t expiresAt() const { return expiresAt_; }
    void refresh(std::int64_t expiresAt) { expiresAt_ = expiresAt; }
    // The engine's entry for it in its deadlines: the time it was filed at.
    std::int64_t scheduledAt() const { return scheduledAt_; }
    void scheduled(std::int64_t at) { scheduledAt_ = at; }

    // Permissions, by IP address (any port), compared in canonical form.
    bool hasPermission(const IpAddress& ip) const { return hasPermissionCanonical(ip.canonical()); }
    // As hasPermission, for an address already in canonical form (the data path).
    bool hasPermissionCanonical(const IpAddress& ip) const { return permissions_.contains(ip); }
    std::size_t permissionCount() const { return permissions_.size(); }
    // Whether installing these addresses (repeats and those held counted
    // once) keeps the allocation within its limit.
    bool roomForPermissions(std::span<const IpAddress> ips) const;
    // Installs or refreshes a permission until `expiresAt`.
    void permit(const IpAddress& ip, std::int64_t expiresAt);

    // Channel bindings: one number to one peer, both ways.
    enum class BindCheck : std::uint8_t {
        Allowed,
        Conflict,  // the number or the peer is bound to another
        Full,      // a new binding would go beyond the limit
    };
    BindCheck checkBind(std::uint16_t number, const TransportAddress& peer) const;
    // Installs or refreshes a binding until `expiresAt`; checkBind allowed it.
    void bindChannel(std::uint16_t number, const TransportAddress& peer, std::int64_t expiresAt);
    // The peer bound to a number; null when none.
    const TransportAddress* channelPeer(std::uint16_t number) const {
        const auto it = channels_.find(number);
        return it == channels_.end() ? nullptr : &it->second.peer;
    }
    // The number bound to a peer.
    std::optional<std::uint16_t> channelFor(const TransportAddress& peer) const {
        return channelForCanonical(TransportAddress{peer.ip.canonical(), peer.port});
    }
    // As channelFor, for a peer already in canonical form (the data path).
    std::optional<std::uint16_t> channelForCanonical(const TransportAddress& peer) const {
        const auto it = channelByPeer_.find(peer);
        if (it == channelByPeer_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t channelCount() const { return channels_.size(); }

    // Removes the permissions and bindings that expire at or before `now`;
    // the earliest expiry left, the allocation's own included.
    std::int64_t sweep(std::int64_t now);

    void countToPeer(std::size_t bytes) { ++counts_.datagramsToPeer, counts_.bytesToPeer += bytes; }
    void countToClient(std::size_t bytes) { ++counts_.datagramsToClient, counts_.bytesToClient += bytes; }
    const RelayedCounts& counts() const { return counts_; }
    std::uint64_t payloadBytes() const { return counts_.bytesToPeer + counts_.bytesToClient; }
    // What only the record tells; kept only while records are written (the
    // information level, `record` in Made), so an allocation costs no more without.
    struct Record {
        std::uint64_t permissionsMade = 0, channelsMade = 0;
    };
    const Record* record() const { return record_.get(); }

private:
    // Expiry times in order, each with what expires then, so that finding
    // and removing what has expired costs O(log n) however many there are.
    using PermissionDeadlines = std::multimap<std::int64_t, IpAddress>;
    using ChannelDeadlines = std::multimap<std::int64_t, std::uint16_t>;
    struct Channel {
        TransportAddress peer;
        ChannelDeadlines::iterator deadline;
    };

    std::size_t maxPermissions_, maxChannels_;
    FiveTuple tuple_;
    std::uint64_t id_ = 0;
    std::shared_ptr<ClientLink> link_;
    std::unique_ptr<RelaySocket> relay_;
    TransportAddress relayed_;
    std::int64_t expiresAt_ = 0;
    std::int64_t scheduledAt_ = 0;
    std::unordered_map<IpAddress, PermissionDeadlines::iterator, IpAddressHash> permissions_;
    PermissionDeadlines permissionDeadlines_;
    std::unordered_map<std::uint16_t, Channel> channels_;
    ChannelDeadlines channelDeadlines_;
    std::unordered_map<TransportAddress, std::uint16_t, TransportAddressHash> channelByPeer_;
    TransactionId firstTid_{};
    std::vector<std::uint8_t> firstAnswer_;  // without MESSAGE-INTEGRITY
    // Who holds it and what it relayed, for the status page and the record
    // written at its end.
    std::string username_;
    std::int64_t madeAt_ = 0;
    RelayedCounts counts_;
    std::unique_ptr<Record> record_;
    AllocationQuota::Hold quota_;  // released as the allocation goes, however it ends
};

}  // namespace zjo::turn
