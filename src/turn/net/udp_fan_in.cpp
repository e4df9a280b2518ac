#include "turn/net/udp_fan_in.hpp"

#include <algorithm>
#include <span>

#include <asio/buffer.hpp>

#include "turn/net/internal/receive_errors.hpp"
#include "turn/net/udp_entrance.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::udp;

// The loop that owns a client: the same for all its datagrams, spread evenly.
std::size_t ownerOf(const udp::endpoint& from, std::size_t loops) {
    std::uint64_t h = from.port();
    if (from.address().is_v4()) {
        h ^= std::uint64_t{from.address().to_v4().to_uint()} << 16;
    } else {
        for (const auto b : from.address().to_v6().to_bytes()) h = (h << 5) ^ (h >> 59) ^ b;
    }
    h *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>((h >> 32) % loops);
}

}  // namespace

UdpFanIn::UdpFanIn(unsigned threads)
    : threadCount_(threads == 0 ? 1 : threads), io_(static_cast<int>(threadCount_)), socket_(io_) {}

UdpFanIn::~UdpFanIn() {
    stop();
    (void)close();
}

void UdpFanIn::adopt(udp::socket socket) {
    socket_ = std::move(socket);
    // Its receives are asynchronous either way. Its sends wait rather than
    // fail: several loops send through it at once, and Wine refuses a
    // non-blocking send while another thread's is in progress.
    prepareListening(socket_, false);
}

void UdpFanIn::start(std::vector<UdpEntrance*> entrances) {
    entrances_ = std::move(entrances);
    if (entrances_.empty()) return;
    // Every receive is started here, before the threads run: later ones are
    // started again from the handlers, on whichever thread completes them.
    for (std::size_t i = 0; i < threadCount_ * kReceivesPerThread; ++i) {
        receive(*receives_.emplace_back(std::make_unique<sys::SharedReceive>(kMaxClientMessage)));
    }
    for (unsigned i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void UdpFanIn::receive(sys::SharedReceive& r) {
    r.start(socket_, [this, &r](const asio::error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted) return;
        // Anything but a passing error ends this receive: the socket failed.
        if (ec && !transientReceiveError(ec)) return;
        // A datagram longer than the buffer is handed on cut, as a loop's
        // own socket hands it on, and dropped by the engine.
        if (!ec || ec == asio::error::message_size) {
            const auto bytes = r.bytes(n);
            entrances_[ownerOf(r.from(), entrances_.size())]->deliver(
                ClientDatagram{r.from(), r.to(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        }
        receive(r);
    });
}

void UdpFanIn::stop() {
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

Status UdpFanIn::close() {
    asio::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    if (ec) return std::unexpected(systemError(ec));
    return {};
}

}  // namespace zjo::turn::net
