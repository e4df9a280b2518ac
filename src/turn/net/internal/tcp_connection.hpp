// One client's TCP connection: its stream cut into frames for the engine,
// and the engine's answers and relayed data written back, within the share
// of a loop pass and the send queue's caps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/codec/framer.hpp"
#include "turn/engine/engine.hpp"
#include "turn/net/internal/tcp_send_queue.hpp"
#include "turn/net/loop.hpp"
#include "turn/net/tcp_entrance.hpp"
#include "turn/net/tcp_settings.hpp"

namespace zjo::turn::net {

// The time rules of a connection, pure so that they can be checked alone.
// Overdue at nowMs: without an allocation since withoutAllocationSinceMs for
// idleMs or more, or waiting on the client (bytes queued, or bytes that found
// no room) with no progress since lastProgressMs for stallMs or more.
bool overdueAt(const TcpSettings& s, std::int64_t withoutAllocationSinceMs, bool waitingOnClient,
               std::int64_t lastProgressMs, std::int64_t nowMs);

// One client's connection. What the engine gives it during a batch is written
// at the loop's flush in one gathered write, straight from where it lies (the
// loop's receive slots for relayed data, the loop's kept copies for answers).
// Only what the kernel does not take then is copied into the connection's own
// queue, which is written as the socket drains; while that queue is more than
// half full, or bytes for the client found no room, the connection is not
// read, so its client's requests wait in the kernel instead of producing
// answers that nobody takes.
class TcpConnection final : public ClientLink,
                            public DeferredWriter,
                            public std::enable_shared_from_this<TcpConnection> {
public:
    // The socket is ready for serving: its addresses known and it does not block.
    TcpConnection(TcpEntrance& entrance, asio::ip::tcp::socket socket, const FiveTuple& tuple);

    // Makes an accepted socket ready; a socket whose client is already gone
    // (no remote address) or that would block the loop is refused. The
    // listener gave it the small buffers of a connection without an allocation.
    static Result<FiveTuple> prepare(asio::ip::tcp::socket& socket);

    // Failures are logged; the connection goes on with the buffers it has.
    static void setBuffers(asio::ip::tcp::socket& socket, std::size_t size);

    TcpEntrance::Buffers buffers() const;

    void start() { read(); }

    // An answer: its bytes are gone after the call, so they are copied.
    Status send(std::span<const std::uint8_t> bytes) override;

    // Relayed data: its bytes stay where they are until the loop's flush.
    Status forward(std::span<const std::uint8_t> frame, Traffic traffic, const TransportAddress& peer) override;

    std::shared_ptr<ClientLink> retain() override { return shared_from_this(); }

    void flushWrites() override;

    // Ends the connection and its allocation; the client is not told.
    void end();

    // As end, with a reset that drops what the kernel still holds for the client.
    void abort();

    // Closes the socket only; the entrance clears its engine as a whole.
    // Buffers of a write still in progress stay until it completes: the
    // system may still read them.
    void abandon();

    // Whether the connection has outstayed its welcome by now: so long
    // without an allocation, or so long with data queued that it takes none of.
    bool overdue(std::int64_t now);

private:
    struct Piece {
        const std::uint8_t* data;  // null: a copy kept by the loop
        std::size_t size;
        std::size_t keptAt;
        Traffic traffic;
        bool answer;
        TransportAddress peer;
    };

    static std::span<const std::uint8_t> bytesOf(const Piece& p, const Loop& loop);

    // Closing the socket is what stops the connection: handlers still in
    // flight then find it closed (or end with operation_aborted).
    bool open() const { return socket_.is_open(); }

    void writePieces();
    void deferFlush();

    // For send and forward when closed (refused), or when bytes wait in the
    // queue: the new ones go behind them, or the stream would reorder.
    Status refuseOrQueue(std::span<const std::uint8_t> bytes);

    // Queues bytes the kernel did not take; bytes refused starve the connection.
    bool enqueue(std::span<const std::uint8_t> bytes, bool must);

    // Bytes for the client found no room: the drop is counted and the
    // connection is not read until some do. Returns false, for enqueue.
    bool starve();

    // With nothing queued no write reports progress: the socket's room does.
    void waitWritable();

    // Asio tries each read at once and waits only when it finds nothing.
    void read();

    bool spent() const;

    void frames();

    // After the flush: the buffer moves on and reading goes on, in the next
    // pass of the loop once this one's share is used up.
    void continueReading();

    void nextPass();

    // Writes the queue as the socket drains.
    void write();

    void written(const asio::error_code& ec, std::size_t n);

    TcpEntrance& entrance_;
    // Shared, not borrowed: a connection held by a handler may outlive its entrance.
    std::shared_ptr<TcpShared> shared_;
    TcpSendQueue queue_;
    asio::ip::tcp::socket socket_;
    FiveTuple tuple_;
    Framer framer_;
    // Frames handled here are below the message limit (larger ones stream
    // past), so a read starts with less than one limit buffered, and a buffer
    // of twice the limit still has room for a whole frame behind it; 4096 is
    // that rounded up to a page.
    static constexpr std::size_t kReadBuffer = 4096;
    static_assert(kReadBuffer >= 2 * kMaxClientMessage);
    std::array<std::uint8_t, kReadBuffer> buf_{};
    std::size_t have_ = 0;
    std::vector<Piece> pieces_;  // of this batch, written at the flush
    std::vector<asio::const_buffer> gather_;
    std::int64_t withoutAllocationSince_ = 0;
    std::int64_t lastProgress_ = 0;
    std::size_t consumed_ = 0;  // of the buffer, by the frames of this batch
    bool continuing_ = false;   // reading goes on after the loop's flush
    bool deferred_ = false;
    bool readPaused_ = false;
    bool starved_ = false;          // bytes for the client were dropped since it last took some
    bool waitingWritable_ = false;
    bool waitingPass_ = false;  // for the loop's next pass, its share of this one used up
    bool allocated_ = false;  // has had an allocation: its buffers are the large ones
    // Of this pass of the loop: frames handled and their bytes.
    std::size_t framesThisPass_ = 0;
    std::size_t bytesThisPass_ = 0;
    std::uint64_t pass_ = 0;  // the loop's pass they were counted in
};

}  // namespace zjo::turn::net
