// Watches many UDP sockets at once and reports, in batches, the ones that
// have data: with the epoll backend one wake-up serves every ready socket and
// no system call re-arms each one; elsewhere each socket is waited on alone.
// With the epoll backend the watch can also run the loop: its thread then
// waits in the watch's own set, which holds Asio's, so that a datagram is read
// on the wake-up itself rather than one nested wait later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "common/error.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net::sys {

// A watched socket's reader.
class Readable {
public:
    virtual void onReadable() = 0;

protected:
    ~Readable() = default;
};

// Stops with its owner: the loop whose io_context it waits on destroys it
// only once that io_context runs no more handlers.
class Readiness {
public:
    // Receives the readers of sockets that got data. Each reported socket
    // must be read until a read comes back short; it is reported again only
    // when new data arrives after that.
    using Ready = std::function<void(std::span<Readable* const> ready)>;

    Readiness(asio::io_context& io, Ready onReady);
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    Status add(WatchedSocket& socket, Readable* reader);
    // Before the socket closes; a report already in hand may still name the
    // reader, which ignores it.
    void remove(WatchedSocket& socket);
    // Whether a listening socket is best watched here too, rather than
    // waited on by Asio alone.
    bool takesListening() const;

    // Runs the io_context until it is stopped or runs out of work, as its
    // run() does; the loop's thread calls it.
    void run();
    // From any thread, after posting to the io_context or stopping it: the
    // thread in run() comes round to see it. (Asio wakes its own waits, not
    // this watch's.)
    void wake();
    // Runs fn on the loop's thread once the sockets watched here have had
    // their turn after the handlers ready now: where the watch leads the
    // loop, after its next look at them; elsewhere behind the handlers
    // queued, among them Asio's own look at its sockets.
    void nextPass(std::function<void()> fn);
    // Counts the passes where the watch leads the loop; elsewhere stays 0.
    std::uint64_t passes() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zjo::turn::net::sys
