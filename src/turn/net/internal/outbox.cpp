#include "turn/net/internal/outbox.hpp"

#include <algorithm>

namespace zjo::turn::net {

using asio::ip::udp;

void Outbox::gatherSockets(bool on) {
    if (!on) ring_.reset();
    else if (!ring_) ring_ = sys::SendRing::open();
}

void Outbox::flush() {
    std::size_t from = 0;
    // One socket's datagrams take one sendBatch anyway; the ring pays off
    // when the flush holds several runs.
    if (ring_ && !senders_.empty() &&
        std::any_of(senders_.begin() + 1, senders_.end(), [&](const auto* s) { return s != senders_.front(); }))
        from = sendGathered();
    sendRuns(from);
    slots_.clear();
    senders_.clear();
    items_.clear();
    copies_.clear();
}

std::size_t Outbox::sendGathered() {
    errors_.assign(slots_.size(), asio::error_code());
    const std::size_t done = ring_->send(senders_, slots_, errors_);
    for (std::size_t i = 0; i < done; ++i)
        if (errors_[i]) failed(items_[i], errors_[i]);
    return done;
}

void Outbox::sendRuns(std::size_t from) {
    std::size_t i = from;
    while (i < items_.size()) {
        std::size_t j = i + 1;
        while (j < items_.size() && senders_[j] == senders_[i]) ++j;
        // One run of datagrams through one socket; a failure drops that
        // datagram and the rest of the run goes on.
        while (i < j) {
            const auto r = senders_[i]->sendBatch(std::span(slots_).subspan(i, j - i));
            i += r.sent;
            if (i < j) {
                failed(items_[i], r.error);
                ++i;
            }
        }
    }
}

void Outbox::release(sys::BatchSender& sender) {
    std::vector<sys::SendSlot> mine;
    std::vector<Item> mineItems;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (senders_[i] == &sender) {
            mine.push_back(slots_[i]);
            mineItems.push_back(items_[i]);
        } else {
            slots_[kept] = slots_[i];
            senders_[kept] = senders_[i];
            items_[kept] = items_[i];
            ++kept;
        }
    }
    slots_.resize(kept);
    senders_.resize(kept);
    items_.resize(kept);
    for (std::size_t i = 0; i < mine.size();) {
        const auto r = sender.sendBatch(std::span(mine).subspan(i));
        i += r.sent;
        if (i < mine.size()) {
            failed(mineItems[i], r.error);
            ++i;
        }
    }
}

void Outbox::failed(const Item& item, const asio::error_code& ec) {
    if (item.answer) return;
    if (failed_ != nullptr) failed_->add();
    if (diagnostics_) reportSendFailure(*diagnostics_, item.traffic, item.subject, systemError(ec));
}

}  // namespace zjo::turn::net
