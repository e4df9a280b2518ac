/*
 * Sends queued datagrams in order, grouping neighbours that share a sender into one sendBatch
 * call. slots_ and items_ run in parallel: entry i of one describes entry i of the other, so both
 * are always moved and cut together.
 */
#include "turn/net/outbox.hpp"

namespace zjo::turn::net {

using asio::ip::udp;

void Outbox::flush() {
    std::size_t i = 0;
    while (i < items_.size()) {
        std::size_t j = i + 1;
        while (j < items_.size() && items_[j].sender == items_[i].sender) ++j;
        // One run of datagrams through one socket; a failure drops that
        // datagram and the rest of the run goes on.
        while (i < j) {
            // With a run of five where the third is refused, sent is 2: the datagram at index 2 is
            // reported and skipped, and the next call sends the last two.
            const auto r = items_[i].sender->sendBatch(std::span(slots_).subspan(i, j - i));
            i += r.sent;
            if (i < j) {
                failed(items_[i], r.error);
                ++i;
            }
        }
    }
    slots_.clear();
    items_.clear();
    copies_.clear();
}

// Sends one sender's datagrams now and takes them out of the queue, so that no queued item points
// to it afterwards.
void Outbox::release(sys::BatchSender& sender) {
    std::vector<sys::SendSlot> mine;
    std::vector<Item> mineItems;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].sender == &sender) {
            mine.push_back(slots_[i]);
            mineItems.push_back(items_[i]);
        } else {
            // Closes the gaps in place and keeps the order of the others; kept never passes i, so
            // no unread entry is overwritten.
            slots_[kept] = slots_[i];
            items_[kept] = items_[i];
            ++kept;
        }
    }
    slots_.resize(kept);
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
    // Failed answers are neither counted nor reported.
    if (item.answer) return;
    if (failed_ != nullptr) failed_->add();
    if (diagnostics_) reportSendFailure(*diagnostics_, item.traffic, item.subject, systemError(ec));
}

}  // namespace zjo::turn::net
