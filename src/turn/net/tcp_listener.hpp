// The listening socket of the TCP side, which accepts connections and hands
// them to the loops' TCP entrances in turn.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "turn/net/tcp_entrance.hpp"

namespace zjo::turn::net {

// Accepts connections and hands each to the next loop's TCP entrance. Where
// the process has a descriptor limit, it stops accepting while fewer than a
// reserve of descriptors would stay free, so that relayed sockets and UDP
// clients still get theirs; connections wait in the kernel's backlog meanwhile.
class TcpListener {
public:
    TcpListener(asio::ip::tcp::acceptor acceptor, std::vector<TcpEntrance*> entrances);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    void start();
    // Closes the listening socket; the TCP entrances are closed by their owner.
    Status close();

    // Descriptors kept free of TCP connections for a limit of `limit`.
    static std::size_t reserveFor(std::size_t limit);

private:
    // The acceptor and its backoff timer, held by every handler in flight:
    // closing the acceptor is what stops them.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zjo::turn::net
