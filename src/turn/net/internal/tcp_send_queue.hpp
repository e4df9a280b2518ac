// The bytes a TCP connection holds for its client beyond what the kernel
// took, in two buffers: the one a write in progress reads from, and the one
// new bytes collect in meanwhile. Their capacity is charged to the budget
// that all connections share, and is what the caps are held against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "turn/net/tcp_settings.hpp"

namespace zjo::turn::net {

class TcpSendQueue {
public:
    // Shared, not borrowed: a connection held by a handler may outlive its entrance.
    explicit TcpSendQueue(std::shared_ptr<TcpShared> shared) : shared_(std::move(shared)) {}
    ~TcpSendQueue() { shared_->release(charged_); }
    TcpSendQueue(const TcpSendQueue&) = delete;
    TcpSendQueue& operator=(const TcpSendQueue&) = delete;

    // Appends within the connection's and the total caps, or refuses the
    // bytes whole; `must` takes them regardless (the rest of a frame begun).
    [[nodiscard]] bool push(std::span<const std::uint8_t> bytes, bool must);

    // The bytes of the next write, the queue's oldest; a write is in
    // progress until endWrite.
    std::span<const std::uint8_t> startWrite();
    // The write is over and the kernel took `taken` bytes of it. A large
    // buffer written out is given back rather than kept.
    void endWrite(std::size_t taken);
    // Closing: the bytes go, except those a write in progress still lends
    // the system. The charge stays until the queue goes.
    void drop();

    std::size_t size() const { return pending_.size() + inFlight_.size() - inFlightAt_; }
    bool empty() const { return size() == 0; }
    bool writing() const { return writing_; }
    // Bytes already queued go first: new ones follow them into the queue.
    bool backlogged() const { return writing_ || !pending_.empty(); }
    // The buffers' capacity, counted in the total.
    std::size_t charged() const { return charged_; }

private:
    std::shared_ptr<TcpShared> shared_;
    std::vector<std::uint8_t> pending_;   // for the next write
    std::vector<std::uint8_t> inFlight_;  // of the write in progress, from inFlightAt_
    std::size_t inFlightAt_ = 0;
    std::size_t charged_ = 0;
    bool writing_ = false;
};

}  // namespace zjo::turn::net
