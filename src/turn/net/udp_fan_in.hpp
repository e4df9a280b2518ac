// One UDP socket read by several threads for all the loops, where one port
// cannot be shared among sockets (Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "common/error.hpp"
#include "turn/net/sys/shared_receive.hpp"

namespace zjo::turn::net {

class UdpEntrance;

// One socket for the UDP port, read for every loop, where the system cannot
// steer one port's datagrams to several sockets (Windows): a completion port
// run by several threads keeps receives outstanding on it, and each datagram
// goes to the loop that owns its client (chosen by the client's address), so
// an allocation is still touched by one thread only.
class UdpFanIn {
public:
    // Receives kept outstanding for each thread, so that while its threads hand
    // datagrams to their loops the socket's queue is still being read.
    static constexpr std::size_t kReceivesPerThread = 4;

    explicit UdpFanIn(unsigned threads);
    ~UdpFanIn();
    UdpFanIn(const UdpFanIn&) = delete;
    UdpFanIn& operator=(const UdpFanIn&) = delete;

    // Where the socket must be opened.
    asio::io_context& io() { return io_; }
    // Takes the bound socket; the entrances are made over socket() next.
    void adopt(asio::ip::udp::socket socket);
    asio::ip::udp::socket& socket() { return socket_; }
    // Starts reading for these entrances, which stay until close().
    void start(std::vector<UdpEntrance*> entrances);
    // Stops reading and joins the threads; the socket stays open for the
    // loops still sending through it.
    void stop();
    // Closes the socket, after the entrances that send through it.
    Status close();

private:
    void receive(sys::SharedReceive& r);

    unsigned threadCount_;
    // Outstanding receives write into these until the context is gone.
    std::vector<std::unique_ptr<sys::SharedReceive>> receives_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::vector<UdpEntrance*> entrances_;
    std::vector<std::thread> threads_;
};

}  // namespace zjo::turn::net
