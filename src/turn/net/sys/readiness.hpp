// Reports UDP sockets that have data. Each socket waits in the loop's own
// reactor (epoll on Linux, a completion port on Windows), so a datagram costs
// that reactor's one wake-up and no other wait before it is read.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "common/error.hpp"
#include "turn/net/sys/relayed_socket.hpp"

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

    Status add(RelayedSocket& socket, Readable* reader);
    // Before the socket closes; a report already in hand may still name the
    // reader, which ignores it.
    void remove(RelayedSocket& socket);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zjo::turn::net::sys
