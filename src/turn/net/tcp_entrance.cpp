#include "turn/net/tcp_entrance.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "turn/net/clock.hpp"
#include "turn/net/internal/socket_count.hpp"
#include "turn/net/internal/tcp_connection.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::tcp;

}  // namespace

std::int64_t sweepPeriodMs(const TcpSettings& s) {
    return std::clamp<std::int64_t>(std::min(s.idleMs, s.stallMs) / 4, 20, 1000);
}

TcpEntrance::TcpEntrance(Loop& loop, const EngineSettings& settings, PortChooserFn chooser,
                         std::shared_ptr<TcpShared> shared)
    : Entrance(loop, settings, std::move(chooser)), shared_(std::move(shared)), sweeper_(loop.io()) {}

TcpEntrance::~TcpEntrance() { close(); }

void TcpEntrance::adopt(tcp::socket socket) {
    if (stopped()) {
        asio::error_code ec;
        socket.close(ec);
        noteSocketClosed();
        return;
    }
    const auto tuple = TcpConnection::prepare(socket);
    if (!tuple) {
        asio::error_code ec;
        socket.close(ec);
        noteSocketClosed();
        return;
    }
    auto c = std::make_shared<TcpConnection>(*this, std::move(socket), *tuple);
    connections_.insert(c);
    loop().stats().tcpOpened.add();
    c->start();
    if (!sweeping_) sweep();
}

std::vector<TcpEntrance::Buffers> TcpEntrance::socketBuffers() const {
    std::vector<Buffers> out;
    for (const auto& c : connections_) out.push_back(c->buffers());
    return out;
}

void TcpEntrance::forget(const std::shared_ptr<TcpConnection>& c) {
    if (connections_.erase(c) > 0) loop().stats().tcpClosed.add();
}

void TcpEntrance::sweep() {
    sweeping_ = true;
    const std::int64_t now = clockNow().monoMs;
    std::vector<std::shared_ptr<TcpConnection>> due;
    for (const auto& c : connections_)
        if (c->overdue(now)) due.push_back(c);
    for (const auto& c : due) c->abort();
    if (connections_.empty() || stopped()) {
        sweeping_ = false;
        return;
    }
    sweeper_.expires_after(std::chrono::milliseconds(sweepPeriodMs(shared_->settings)));
    sweeper_.async_wait([this](const asio::error_code& ec) {
        // Cancelled: the entrance is closing and may be gone by now.
        if (ec == asio::error::operation_aborted) return;
        if (ec || stopped()) {
            sweeping_ = false;
            return;
        }
        sweep();
    });
}

void TcpEntrance::close() {
    if (stopped()) return;
    sweeping_ = false;
    sweeper_.cancel();
    for (const auto& c : connections_) c->abandon();
    loop().stats().tcpClosed.add(connections_.size());
    connections_.clear();
    stopEngine();
}

}  // namespace zjo::turn::net
