#include "turn/net/udp_entrance.hpp"

#include <asio/post.hpp>

#include "turn/net/clock.hpp"
#include "turn/net/convert.hpp"
#include "turn/net/internal/not_applied.hpp"
#include "turn/net/internal/receive_errors.hpp"
#include "turn/net/sys/socket_options.hpp"
#include "turn/net/udp_fan_in.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::udp;

// 4,194,304 bytes, asked for receiving and sending separately.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// Everything to the client leaves from the address it sent to: with the
// listening socket on 0.0.0.0 the system's routes could pick another of the
// machine's addresses, whose datagrams the client would not take.
class UdpLink final : public ClientLink {
public:
    UdpLink(Loop& loop, sys::BatchSender& socket, const udp::endpoint& to, const asio::ip::address_v4& from)
        : loop_(loop), socket_(socket), to_(to), from_(from) {}

    // An answer goes in order with what was relayed to the client before it.
    Status send(std::span<const std::uint8_t> bytes) override {
        loop_.outbox().pushCopy(socket_, bytes, to_, from_);
        return {};
    }

    Status forward(std::span<const std::uint8_t> frame, Traffic traffic, const TransportAddress& peer) override {
        loop_.outbox().push(socket_, frame, to_, traffic, peer, from_);
        return {};
    }

    std::shared_ptr<ClientLink> retain() override { return std::make_shared<UdpLink>(loop_, socket_, to_, from_); }

private:
    Loop& loop_;
    sys::BatchSender& socket_;
    udp::endpoint to_;
    asio::ip::address_v4 from_;
};

}  // namespace

// Each step is tried whatever became of the one before. A refusal is reported and the socket is
// used as it is.
void prepareListening(udp::socket& s, bool nonBlocking) {
    asio::error_code ec;
    sys::ignoreUdpResets(s);
    s.non_blocking(nonBlocking, ec);
    if (ec) notApplied(nonBlocking ? "UDP non-blocking mode" : "UDP blocking mode", ec);
    s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    if (ec) notApplied("UDP receive buffer size", ec);
    s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
    if (ec) notApplied("UDP send buffer size", ec);
}

UdpEntrance::UdpEntrance(Loop& loop, udp::socket socket, const EngineSettings& settings, PortChooserFn chooser)
    : Entrance(loop, settings, std::move(chooser)),
      socket_(std::move(socket)) {
    asio::error_code ec;
    local_ = toTransport(socket_.local_endpoint(ec));
    if (ec) log::print("UDP listening address unknown: " + systemError(ec).message());
    prepareListening(socket_, true);
    if (loop.readiness().takesListening()) {
        watched_.emplace(std::move(socket_));
        sender_ = &*watched_;
    } else {
        sender_ = &ownSender_.emplace(socket_);
    }
}

UdpEntrance::UdpEntrance(Loop& loop, UdpFanIn& fanIn, const EngineSettings& settings, PortChooserFn chooser)
    : Entrance(loop, settings, std::move(chooser)),
      socket_(loop.io()),
      sharedSender_(fanIn.socket()),
      sender_(&*sharedSender_) {
    asio::error_code ec;
    local_ = toTransport(fanIn.socket().local_endpoint(ec));
}

UdpEntrance::~UdpEntrance() { (void)close(); }

void UdpEntrance::start() {
    if (watched_) {
        if (const auto r = loop().readiness().add(*watched_, this); !r) {
            log::print("UDP listening socket not watched: " + r.error().message());
            stopEngine();
        }
        return;
    }
    if (socket_.is_open()) wait();
}

void UdpEntrance::onReadable() {
    if (!stopped()) drain();
}

void UdpEntrance::deliver(ClientDatagram datagram) {
    bool post = false;
    {
        std::lock_guard lock(deliveredMutex_);
        if (delivered_.size() >= kMaxDelivered) {
            droppedBehind_.add();
            return;
        }
        delivered_.push_back(std::move(datagram));
        post = !deliveryPosted_;
        deliveryPosted_ = true;
    }
    // One wake-up for whatever arrives until the loop takes it.
    if (post) loop().post([this] { handleDelivered(); });
}

void UdpEntrance::handleDelivered() {
    {
        std::lock_guard lock(deliveredMutex_);
        std::swap(delivered_, handling_);
        deliveryPosted_ = false;
    }
    if (stopped()) {
        handling_.clear();
        return;
    }
    {
        const Loop::Batch batch(loop());
        const Now now = clockNow();
        for (const auto& d : handling_) {
            UdpLink link(loop(), *sender_, d.from, d.to);
            engine().onClient(link, FiveTuple{toTransport(d.from), local_}, d.bytes, now);
        }
        // Relayed data points into these datagrams: out it goes before they do.
        loop().flush();
    }
    handling_.clear();
    rearm();
}

Status UdpEntrance::close() {
    if (stopped()) return {};
    // What is queued still needs the open socket.
    loop().flush();
    asio::error_code ec;
    if (watched_ && watched_->isOpen()) {
        // Taken off the watch while the socket is still open, so the loop never watches a closed
        // one.
        loop().readiness().remove(*watched_);
        watched_->close();
    }
    if (socket_.is_open()) socket_.close(ec);
    stopEngine();
    if (ec) return std::unexpected(systemError(ec));
    return {};
}

void UdpEntrance::wait() {
    // Reports readiness once and reads nothing; drain() does the reading and asks for the next
    // wait.
    socket_.async_wait(udp::socket::wait_read, [this](const asio::error_code& ec) {
        // Aborted by the close; a report already queued when the socket
        // closed still arrives, hence stopped().
        if (ec == asio::error::operation_aborted || stopped()) return;
        if (ec) {
            // The socket is gone: this entrance's allocations end with it.
            stopEngine();
            return;
        }
        drain();
    });
}

void UdpEntrance::drain() {
    std::size_t n = 0;
    bool more = false;
    {
        // What this read relays leaves before the socket is watched again.
        const Loop::Batch batch(loop());
        const auto slots = loop().takeSlots();
        const Now now = clockNow();
        auto got = watched_ ? watched_->receive(slots) : sys::receiveBatch(socket_, slots);
        if (!got && !transientReceiveError(got.error())) {
            stopEngine();
            return;
        }
        n = got ? *got : 0;
        more = n == slots.size() || !got;
        loop().holdSlots(n);
        for (std::size_t i = 0; i < n; ++i) {
            UdpLink link(loop(), *sender_, slots[i].from, slots[i].to);
            // A datagram of the buffer's full size may have been cut: it is too
            // large to handle either way, so it is passed on as it is and dropped.
            engine().onClient(link, FiveTuple{toTransport(slots[i].from), local_},
                              slots[i].buffer.first(slots[i].length), now);
        }
    }
    rearm();
    if (more) {
        asio::post(loop().io(), [this] {
            if (!stopped()) drain();
        });
    } else if (!watched_) {
        wait();
    }
    // A watched socket is reported again when new data arrives.
}

}  // namespace zjo::turn::net
