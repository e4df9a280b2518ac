#include "turn/engine/allocation.hpp"

#include <algorithm>

namespace zjo::turn {

Allocation::Allocation(std::size_t maxPermissions, std::size_t maxChannels)
    : maxPermissions_(maxPermissions), maxChannels_(maxChannels) {}

Allocation::~Allocation() = default;

void Allocation::make(Made made) {
    tuple_ = made.tuple;
    id_ = made.id;
    link_ = std::move(made.link);
    relay_ = std::move(made.relay);
    relayed_ = made.relayed;
    username_ = std::move(made.username);
    madeAt_ = made.madeAt;
    expiresAt_ = made.expiresAt;
    if (made.record) record_ = std::make_unique<Record>();
}

void Allocation::rememberFirst(std::span<const std::uint8_t, kTransactionIdSize> tid,
                               std::span<const std::uint8_t> answer) {
    std::copy(tid.begin(), tid.end(), firstTid_.begin());
    firstAnswer_.assign(answer.begin(), answer.end());
}

bool Allocation::isFirst(std::span<const std::uint8_t, kTransactionIdSize> tid) const {
    return std::equal(firstTid_.begin(), firstTid_.end(), tid.begin());
}

void Allocation::closeRelay() { relay_.reset(); }

bool Allocation::roomForPermissions(std::span<const IpAddress> ips) const {
    std::size_t count = permissions_.size();
    for (std::size_t i = 0; i < ips.size(); ++i) {
        const IpAddress ip = ips[i].canonical();
        if (permissions_.contains(ip)) continue;
        // A request names at most a hundred or so peers.
        bool repeated = false;
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = ips[j].canonical() == ip;
        if (!repeated && ++count > maxPermissions_) return false;
    }
    return true;
}

void Allocation::permit(const IpAddress& ip, std::int64_t expiresAt) {
    const auto [it, added] = permissions_.try_emplace(ip.canonical());
    if (!added) {
        permissionDeadlines_.erase(it->second);
    } else if (record_) {
        ++record_->permissionsMade;
    }
    // Lifetimes are equal, so a new expiry is as a rule the latest.
    it->second = permissionDeadlines_.emplace_hint(permissionDeadlines_.end(), expiresAt, it->first);
}

Allocation::BindCheck Allocation::checkBind(std::uint16_t number, const TransportAddress& peer) const {
    const TransportAddress p{peer.ip.canonical(), peer.port};
    const auto byNumber = channels_.find(number);
    const auto byPeer = channelByPeer_.find(p);
    if ((byNumber != channels_.end() && byNumber->second.peer != p) ||
        (byPeer != channelByPeer_.end() && byPeer->second != number))
        return BindCheck::Conflict;
    if (byNumber == channels_.end() && channels_.size() >= maxChannels_) return BindCheck::Full;
    return BindCheck::Allowed;
}

void Allocation::bindChannel(std::uint16_t number, const TransportAddress& peer, std::int64_t expiresAt) {
    if (const auto it = channels_.find(number); it != channels_.end()) {
        channelDeadlines_.erase(it->second.deadline);
        it->second.deadline = channelDeadlines_.emplace_hint(channelDeadlines_.end(), expiresAt, number);
        return;
    }
    const TransportAddress p{peer.ip.canonical(), peer.port};
    const auto deadline = channelDeadlines_.emplace_hint(channelDeadlines_.end(), expiresAt, number);
    channels_.emplace(number, Channel{p, deadline});
    channelByPeer_.emplace(p, number);
    if (record_) ++record_->channelsMade;
}

// Only what has expired is visited; the earliest of what stays is first in
// its deadlines.
std::int64_t Allocation::sweep(std::int64_t now) {
    while (!permissionDeadlines_.empty() && permissionDeadlines_.begin()->first <= now) {
        permissions_.erase(permissionDeadlines_.begin()->second);
        permissionDeadlines_.erase(permissionDeadlines_.begin());
    }
    while (!channelDeadlines_.empty() && channelDeadlines_.begin()->first <= now) {
        const auto ch = channels_.find(channelDeadlines_.begin()->second);
        channelByPeer_.erase(ch->second.peer);
        channels_.erase(ch);
        channelDeadlines_.erase(channelDeadlines_.begin());
    }
    std::int64_t next = expiresAt_;
    if (!permissionDeadlines_.empty()) next = std::min(next, permissionDeadlines_.begin()->first);
    if (!channelDeadlines_.empty()) next = std::min(next, channelDeadlines_.begin()->first);
    return next;
}

}  // namespace zjo::turn
