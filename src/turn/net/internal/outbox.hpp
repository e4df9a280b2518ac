// The datagrams a loop's batch queued, sent together when the batch ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/address.hpp"
#include "turn/engine/engine.hpp"
#include "turn/net/sys/batch.hpp"
#include "turn/net/sys/send_ring.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net {

// Datagrams relayed while the loop handles what is ready, sent together
// afterwards, socket by socket, so that many clients' data leave the
// listening socket in one call; where the system has a ring for it, a flush
// for many sockets leaves in one call too. Relayed bytes stay in the loop's
// receive slots until then; answers are copied.
class Outbox {
public:
    // source: the address the datagram leaves from (the one the client sent
    // to); 0.0.0.0 for the socket's own or the route's choice.
    void push(sys::BatchSender& sender, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to,
              Traffic traffic, const TransportAddress& subject, const asio::ip::address_v4& source = {});
    void pushCopy(sys::BatchSender& sender, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to,
                  const asio::ip::address_v4& source = {});
    // Sends everything queued, in order; failures are reported.
    void flush();
    // Sends now what was queued for a socket that is about to close, and
    // forgets it: its descriptor number may be reused within this batch.
    void release(sys::BatchSender& sender);
    bool empty() const { return items_.empty(); }
    // Counts each relayed datagram the system refused.
    void countFailures(Counter* failed) { failed_ = failed; }
    // Where refusals are told; none: nowhere.
    void reportTo(std::shared_ptr<log::Channel> diagnostics) { diagnostics_ = std::move(diagnostics); }
    // Whether a flush for several sockets may go out in one call through a
    // ring, opened here, so that the loop's descriptors are all open once it
    // starts; off, or where no ring can be had, each socket's run takes a
    // call of its own.
    void gatherSockets(bool on);
    // A ring is open and takes such flushes.
    bool gathering() const { return ring_ != nullptr; }

private:
    struct Item {
        Traffic traffic;
        bool answer;
        TransportAddress subject;
    };
    void failed(const Item& item, const asio::error_code& ec);
    // Sends from the given place on, each run of one socket with sendBatch.
    void sendRuns(std::size_t from);
    // How many from the front the ring dealt with; the rest is sendRuns'.
    std::size_t sendGathered();

    // Side by side: what to send, through which socket, and about what.
    std::vector<sys::SendSlot> slots_;
    std::vector<sys::BatchSender*> senders_;
    std::vector<Item> items_;
    std::vector<asio::error_code> errors_;
    std::unique_ptr<sys::SendRing> ring_;
    std::deque<std::vector<std::uint8_t>> copies_;
    Counter* failed_ = nullptr;
    std::shared_ptr<log::Channel> diagnostics_;
};

// Inline: every relayed datagram passes through here.
inline void Outbox::push(sys::BatchSender& sender, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to,
                  Traffic traffic, const TransportAddress& subject, const asio::ip::address_v4& source) {
    slots_.push_back(sys::SendSlot{bytes.data(), bytes.size(), to, source});
    senders_.push_back(&sender);
    items_.push_back(Item{traffic, false, subject});
}

inline void Outbox::pushCopy(sys::BatchSender& sender, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to,
                  const asio::ip::address_v4& source) {
    const auto& copy = copies_.emplace_back(bytes.begin(), bytes.end());
    slots_.push_back(sys::SendSlot{copy.data(), copy.size(), to, source});
    senders_.push_back(&sender);
    items_.push_back(Item{Traffic::ChannelDataToClient, true, {}});
}

}  // namespace zjo::turn::net
