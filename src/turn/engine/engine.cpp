#include "turn/engine/engine.hpp"

#include <algorithm>
#include <string>

#include "common/endian.hpp"
#include "turn/codec/channel_data.hpp"

// Construction, dispatch of what clients send, and the lifetime of
// allocations: their deadlines, expiry, snapshot and end. The requests, the
// data path and the log lines have files of their own (engine_*.cpp).
namespace zjo::turn {
namespace {

// The key of the answer budget's hash, so that no one can tell which
// sources share a bucket; a failed draw leaves the hash unkeyed.
std::uint64_t budgetKey(RandomSource& random) {
    std::array<std::uint8_t, 8> b{};
    if (!random.fill(b)) return 0;
    return load64(b, 0);
}

}  // namespace

Engine::Engine(EngineSettings settings, PortChooser& chooser, RandomSource& random)
    : settings_(std::move(settings)),
      chooser_(chooser),
      random_(random),
      budget_(settings_.transport == ClientTransport::Udp ? settings_.answersPerSecond : 0, settings_.answerBurst,
              budgetKey(random)) {
    if (!settings_.diagnostics) settings_.diagnostics = log::Channel::quiet();
}

Engine::~Engine() { closeAll(); }

void Engine::onClient(ClientLink& link, const FiveTuple& tuple, std::span<const std::uint8_t> message,
                      const Now& now) {
    // The relay's own listener as a client would be the relay answering
    // itself: one forged datagram would circle for ever.
    if (ownAddress(tuple.client)) return drop(Drop::OwnAddress);
    if (message.size() >= settings_.maxClientMessage) return drop(Drop::TooLarge);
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
        const std::size_t end = mi->offset + 4 + pad4(mi->value.size());
        if (end < m->bytes().size()) {
            std::vector<std::uint8_t> covered(m->bytes().begin(), m->bytes().begin() + static_cast<std::ptrdiff_t>(end));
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
    const auto unhandled = [&](std::string_view kind, std::string_view name) {
        drop(Drop::Unhandled);
        failedDatagram("unhandled STUN packet", m, t.client,
                       [&] { return std::string(kind) + ": " + std::string(name); });
    };
    if (m.cls() == Class::Indication) {
        if (m.method() == static_cast<std::uint16_t>(Method::Send)) return sendIndication(t, m);
        return unhandled("unexpected method", methodName(m.method()));
    }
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

// Each allocation has one entry in the deadlines: its earliest expiry of
// itself, a permission or a channel. Refreshes only push expiries later, so
// the entry is moved earlier here and recomputed when it comes due.
void Engine::schedule(Allocation& a, std::int64_t at) {
    if (at >= a.scheduledAt()) return;
    deadlines_.erase({a.scheduledAt(), a.id()});
    a.scheduled(at);
    deadlines_.emplace(at, a.id());
}

void Engine::sweep(Allocation& a, std::int64_t nowMono) {
    const std::int64_t next = a.sweep(nowMono);
    a.scheduled(next);
    deadlines_.emplace(next, a.id());
}

void Engine::expire(const Now& now) {
    lastNow_ = now;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now.monoMs) {
        const auto [at, id] = *deadlines_.begin();
        deadlines_.erase(deadlines_.begin());
        const auto it = byId_.find(id);
        if (it == byId_.end()) continue;
        Allocation& a = *it->second;
        if (a.expiresAt() <= now.monoMs) {
            a.scheduled(0);  // its entry is gone already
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
        const std::uint64_t bx = x->payloadBytes(), by = y->payloadBytes();
        if (bx != by) return bx > by;
        return x->id() < y->id();  // made earlier
    };
    const std::size_t kept = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(), busier);
    out.busiest.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const Allocation& a = *all[i];
        const RelayedCounts& c = a.counts();
        out.busiest.push_back(AllocationSummary{a.tuple().client, a.username(), a.relayed(),
                                                std::max<std::int64_t>(0, nowMono - a.madeAt()), c.datagramsToPeer,
                                                c.bytesToPeer, c.datagramsToClient, c.bytesToClient});
    }
    return out;
}

std::optional<std::int64_t> Engine::nextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

void Engine::remove(Allocation& a, EndReason why, std::int64_t nowMono) {
    ended(a, why, nowMono);
    deadlines_.erase({a.scheduledAt(), a.id()});
    byId_.erase(a.id());
    // Closing the relayed socket before the allocation goes keeps its reader
    // from delivering into freed state.
    a.closeRelay();
    allocations_.erase(a.tuple());
}

void Engine::onRelayFailed(Allocation& a, const Now& now) { remove(a, EndReason::RelaySocketFailed, now.monoMs); }

void Engine::onClientGone(const FiveTuple& tuple, const Now& now) {
    if (Allocation* a = find(tuple)) remove(*a, EndReason::ConnectionClosed, now.monoMs);
}

void Engine::closeAll(const Now& now) {
    for (auto& [tuple, a] : allocations_) {
        ended(*a, EndReason::RelayStopping, now.monoMs);
        a->closeRelay();
    }
    allocations_.clear();
    byId_.clear();
    deadlines_.clear();
}

}  // namespace zjo::turn
