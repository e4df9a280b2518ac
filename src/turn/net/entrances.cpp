#include "turn/net/entrances.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include <asio/buffer.hpp>
#include <asio/post.hpp>

#include "turn/net/sys/socket_options.hpp"
#include "turn/net/sys/thread_time.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::udp;

std::atomic<std::size_t> openSockets{0};

Error socketError(const asio::error_code& ec) { return systemError(ec); }

constexpr int kSocketBuffer = 4 * 1024 * 1024;

// Errors of one datagram that leave the socket usable: an ICMP report of an
// earlier send, or a datagram larger than the buffer.
bool transientReceiveError(const asio::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::message_size || ec == asio::error::network_unreachable ||
           ec == asio::error::host_unreachable || ec == asio::error::interrupted;
}

class NetRelaySocket final : public RelaySocket {
public:
    struct State final : Readable, std::enable_shared_from_this<State> {
        explicit State(udp::socket s) : socket(std::move(s)) {}
        sys::RelayedSocket socket;
        Entrance* entrance = nullptr;
        Allocation* owner = nullptr;
        bool closed = false;

        void onReadable() override {
            if (!closed) drain();
        }
        void fail() {
            Entrance& e = *entrance;
            e.engine().onRelayFailed(*owner, clockNow());  // destroys this socket's owner
            e.rearm();
        }
        void drain() {
            Entrance& e = *entrance;
            Loop& loop = e.loop();
            const Loop::Turn turn(loop);
            const auto slots = loop.takeSlots();
            const Now now = clockNow();
            auto got = socket.receive(slots);
            if (!got && !transientReceiveError(got.error())) return fail();
            const std::size_t n = got ? *got : 0;
            loop.used(n);
            for (std::size_t i = 0; i < n && !closed; ++i) {
                // A peer datagram longer than the read buffer is dropped, not relayed cut.
                if (slots[i].truncated) {
                    counterAt(e.engine().stats().dropped, Drop::TooLarge).add();
                    continue;
                }
                // The slot's buffer starts after the headroom the engine writes into.
                const std::span<std::uint8_t> whole(slots[i].buffer.data() - Engine::kPeerHeadroom, Loop::kSlotSize);
                e.engine().onPeer(*owner, toTransport(slots[i].from), whole, slots[i].length, now);
            }
            // A full batch (or a passing error) may leave more waiting: come
            // back after the others; otherwise the watch reports new data.
            if (!closed && (n == slots.size() || !got)) {
                asio::post(loop.io(), [s = shared_from_this()] {
                    if (!s->closed) s->drain();
                });
            }
        }
    };

    explicit NetRelaySocket(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~NetRelaySocket() override {
        Loop& loop = s_->entrance->loop();
        // What the client relayed before the allocation ended still goes out.
        loop.release(s_->socket);
        if (s_->owner != nullptr) loop.readiness().remove(s_->socket);
        s_->closed = true;
        s_->socket.close();
        noteSocketClosed();
        loop.retire(std::move(s_));
    }

    Status sendTo(const TransportAddress& peer, std::span<const std::uint8_t> data) override {
        const sys::SendSlot slot{data.data(), data.size(), toUdp(peer)};
        if (const auto r = s_->socket.sendBatch(std::span(&slot, 1)); r.sent != 1)
            return std::unexpected(socketError(r.error));
        return {};
    }

    Status forward(const TransportAddress& peer, std::span<const std::uint8_t> data, Traffic traffic,
                   const TransportAddress& client) override {
        s_->entrance->loop().outbox().push(s_->socket, data, toUdp(peer), traffic, client);
        return {};
    }

private:
    std::shared_ptr<State> s_;
};

class UdpLink final : public ClientLink {
public:
    UdpLink(Loop& loop, sys::BatchSender& socket, const udp::endpoint& to) : loop_(loop), socket_(socket), to_(to) {}

    // An answer goes in order with what was relayed to the client before it.
    Status send(std::span<const std::uint8_t> bytes) override {
        loop_.outbox().pushCopy(socket_, bytes, to_);
        return {};
    }

    Status forward(std::span<const std::uint8_t> frame, Traffic traffic, const TransportAddress& peer) override {
        loop_.outbox().push(socket_, frame, to_, traffic, peer);
        return {};
    }

    std::shared_ptr<ClientLink> retain() override { return std::make_shared<UdpLink>(loop_, socket_, to_); }

private:
    Loop& loop_;
    sys::BatchSender& socket_;
    udp::endpoint to_;
};

}  // namespace

TransportAddress toTransport(const asio::ip::address& ip, std::uint16_t port) {
    TransportAddress t;
    if (ip.is_v4()) {
        t.ip = IpAddress::v4(ip.to_v4().to_uint());
    } else {
        const auto b = ip.to_v6().to_bytes();
        t.ip = IpAddress::fromBytes(b)->canonical();
    }
    t.port = port;
    return t;
}

asio::ip::address toAsio(const IpAddress& ip) {
    const IpAddress c = ip.canonical();
    if (c.is4()) return asio::ip::address_v4(c.v4HostOrder());
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), c.bytes().data(), b.size());
    return asio::ip::address_v6(b);
}

udp::endpoint toUdp(const TransportAddress& a) { return udp::endpoint(toAsio(a.ip), a.port); }

Now clockNow() {
    using namespace std::chrono;
    return Now{duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
               duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()};
}

// ---- Outbox and Loop ----

void Outbox::push(sys::BatchSender& sender, std::span<const std::uint8_t> bytes, const udp::endpoint& to,
                  Traffic traffic, const TransportAddress& subject) {
    slots_.push_back(sys::SendSlot{bytes.data(), bytes.size(), to});
    items_.push_back(Item{&sender, traffic, false, subject});
}

void Outbox::pushCopy(sys::BatchSender& sender, std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
    const auto& copy = copies_.emplace_back(bytes.begin(), bytes.end());
    slots_.push_back(sys::SendSlot{copy.data(), copy.size(), to});
    items_.push_back(Item{&sender, Traffic::ChannelDataToClient, true, {}});
}

void Outbox::flush() {
    std::size_t i = 0;
    while (i < items_.size()) {
        std::size_t j = i + 1;
        while (j < items_.size() && items_[j].sender == items_[i].sender) ++j;
        // One run of datagrams through one socket; a failure drops that
        // datagram and the rest of the run goes on.
        while (i < j) {
            const auto r = items_[i].sender->sendBatch(std::span(slots_).subspan(i, j - i));
            i += r.sent;
            if (i < j) {
                failed(items_[i], r.error);
                ++i;
            }
        }
    }
    slots_.clear();
    items_.clear();
    copies_.clear();
}

void Outbox::release(sys::BatchSender& sender) {
    std::vector<sys::SendSlot> mine;
    std::vector<Item> mineItems;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].sender == &sender) {
            mine.push_back(slots_[i]);
            mineItems.push_back(items_[i]);
        } else {
            slots_[kept] = slots_[i];
            items_[kept] = items_[i];
            ++kept;
        }
    }
    slots_.resize(kept);
    items_.resize(kept);
    for (std::size_t i = 0; i < mine.size();) {
        const auto r = sender.sendBatch(std::span(mine).subspan(i));
        i += r.sent;
        if (i < mine.size()) {
            failed(mineItems[i], r.error);
            ++i;
        }
    }
}

void Outbox::failed(const Item& item, const asio::error_code& ec) {
    if (item.answer) return;
    if (failed_ != nullptr) failed_->add();
    reportSendFailure(item.traffic, item.subject, socketError(ec));
}

Loop::Loop()
    : io_(1),
      storage_(kPool * kSlotSize),
      readiness_(io_, [this](std::span<void* const> tags) {
          const Turn turn(*this);
          for (void* tag : tags) static_cast<Readable*>(tag)->onReadable();
      }),
      cpuClock_(io_) {
    outbox_.countFailures(&stats_.sendFailed);
    for (std::size_t i = 0; i < kPool; ++i)
        slots_[i].buffer = std::span(storage_).subspan(i * kSlotSize + Engine::kPeerHeadroom, 1600);
}

void Loop::startCpuClock() {
    asio::post(io_, [this] { tickCpuClock(); });
}

void Loop::tickCpuClock() {
    stats_.cpuMicros.set(sys::threadCpuMicros());
    cpuClock_.expires_after(std::chrono::seconds(1));
    cpuClock_.async_wait([this](const asio::error_code& ec) {
        if (!ec) tickCpuClock();
    });
}

void Loop::retire(std::shared_ptr<void> state) {
    retired_.push_back(std::move(state));
    if (cleanupPosted_) return;
    cleanupPosted_ = true;
    asio::post(io_, [this] {
        cleanupPosted_ = false;
        retired_.clear();
    });
}

std::span<sys::RecvSlot> Loop::takeSlots() {
    if (kPool - next_ < kBatch) flush();
    return std::span(slots_).subspan(next_, kBatch);
}

void noteSocketOpened() { openSockets.fetch_add(1, std::memory_order_relaxed); }
void noteSocketClosed() { openSockets.fetch_sub(1, std::memory_order_relaxed); }
std::size_t socketsOpen() { return openSockets.load(std::memory_order_relaxed); }

void Loop::defer(std::shared_ptr<DeferredWriter> writer) {
    writers_.push_back(std::move(writer));
    (void)outbox();
}

std::size_t Loop::keep(std::span<const std::uint8_t> bytes) {
    const std::size_t at = kept_.size();
    kept_.insert(kept_.end(), bytes.begin(), bytes.end());
    return at;
}

Outbox& Loop::outbox() {
    if (turnDepth_ == 0 && !flushPosted_) {
        flushPosted_ = true;
        asio::post(io_, [this] { flush(); });
    }
    return outbox_;
}

void Loop::flush() {
    flushPosted_ = false;
    outbox_.flush();
    // Connections write what this turn gave them straight from the receive
    // slots and the kept copies, before either is reused.
    while (!writers_.empty()) {
        std::swap(writers_, writing_);
        for (const auto& w : writing_) w->flushWrites();
        writing_.clear();
    }
    kept_.clear();
    if (kept_.capacity() > 64 * 1024) kept_.shrink_to_fit();
    next_ = 0;
}

// ---- Entrance ----

Entrance::Entrance(Loop& loop, const EngineSettings& settings, PortChooserFn chooser)
    : loop_(loop),
      chooser_(std::move(chooser)),
      engine_(settings, *this, random_),
      timer_(loop.io()),
      alive_(std::make_shared<bool>(true)) {}

Entrance::~Entrance() { *alive_ = false; }

Result<RelayedPort> Entrance::choose(PortParity parity, Allocation* owner) {
    auto bound = chooser_(loop_.io(), parity);
    if (!bound) return std::unexpected(bound.error());
    sys::ignoreUdpResets(bound->socket);
    auto state = std::make_shared<NetRelaySocket::State>(std::move(bound->socket));
    state->entrance = this;
    state->owner = owner;
    if (owner != nullptr) {
        if (auto watched = loop_.readiness().add(state->socket, static_cast<Readable*>(state.get())); !watched)
            return std::unexpected(watched.error());
    }
    // Counted from here; the relayed socket's owner uncounts it as it closes.
    noteSocketOpened();
    return RelayedPort{std::make_unique<NetRelaySocket>(state), bound->relayed};
}

void Entrance::rearm() {
    const auto next = engine_.nextDeadline();
    if (!next || (armedFor_ && *armedFor_ <= *next)) return;
    armedFor_ = next;
    const auto delay = std::chrono::milliseconds(*next - clockNow().monoMs);
    timer_.expires_after(delay.count() > 0 ? delay : std::chrono::milliseconds(0));
    timer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
        if (!*alive || ec == asio::error::operation_aborted) return;
        armedFor_.reset();
        engine_.expire(clockNow());
        rearm();
    });
}

void Entrance::stopEngine() {
    *alive_ = false;
    timer_.cancel();
    engine_.closeAll(clockNow());
    loop_.flush();
}

// ---- UDP ----

namespace {

// Every client's datagrams meet in a listening socket: room for bursts from
// many at once (the system caps the request at its own maximum).
void prepareListening(udp::socket& s, bool nonBlocking) {
    asio::error_code ec;
    sys::ignoreUdpResets(s);
    s.non_blocking(nonBlocking, ec);
    s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
}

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

UdpEntrance::UdpEntrance(Loop& loop, udp::socket socket, const EngineSettings& settings, PortChooserFn chooser)
    : Entrance(loop, settings, std::move(chooser)),
      socket_(std::move(socket)),
      ownSender_(socket_),
      sender_(&ownSender_),
      open_(std::make_shared<bool>(true)) {
    asio::error_code ec;
    local_ = toTransport(socket_.local_endpoint(ec));
    prepareListening(socket_, true);
}

UdpEntrance::UdpEntrance(Loop& loop, UdpFanIn& fanIn, const EngineSettings& settings, PortChooserFn chooser)
    : Entrance(loop, settings, std::move(chooser)),
      socket_(loop.io()),
      ownSender_(socket_),
      sharedSender_(fanIn.socket()),
      sender_(&*sharedSender_),
      open_(std::make_shared<bool>(true)) {
    asio::error_code ec;
    local_ = toTransport(fanIn.socket().local_endpoint(ec));
}

UdpEntrance::~UdpEntrance() { (void)close(); }

void UdpEntrance::start() {
    if (socket_.is_open()) wait();
}

void UdpEntrance::deliver(ClientDatagram datagram) {
    bool post = false;
    {
        std::lock_guard lock(deliveredMutex_);
        if (delivered_.size() >= kMaxDelivered) return;
        delivered_.push_back(std::move(datagram));
        post = !deliveryPosted_;
        deliveryPosted_ = true;
    }
    // One wake-up for whatever arrives until the loop takes it.
    if (post) {
        asio::post(loop().io(), [this, open = open_] {
            if (*open) handleDelivered();
        });
    }
}

void UdpEntrance::handleDelivered() {
    {
        std::lock_guard lock(deliveredMutex_);
        std::swap(delivered_, handling_);
        deliveryPosted_ = false;
    }
    {
        const Loop::Turn turn(loop());
        const Now now = clockNow();
        for (const auto& d : handling_) {
            UdpLink link(loop(), *sender_, d.from);
            engine().onClient(link, FiveTuple{toTransport(d.from), local_}, d.bytes, now);
        }
        // Relayed data points into these datagrams: out it goes before they do.
        loop().flush();
    }
    handling_.clear();
    rearm();
}

Status UdpEntrance::close() {
    if (!*open_) return {};
    *open_ = false;
    loop().flush();
    asio::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    stopEngine();
    if (ec) return std::unexpected(socketError(ec));
    return {};
}

void UdpEntrance::wait() {
    socket_.async_wait(udp::socket::wait_read, [this, open = open_](const asio::error_code& ec) {
        if (!*open) return;
        if (ec) {
            // The socket is gone: this entrance's allocations end with it.
            *open_ = false;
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
        const Loop::Turn turn(loop());
        const auto slots = loop().takeSlots();
        const Now now = clockNow();
        auto got = sys::receiveBatch(socket_, slots);
        if (!got && !transientReceiveError(got.error())) {
            *open_ = false;
            stopEngine();
            return;
        }
        n = got ? *got : 0;
        more = n == slots.size() || !got;
        loop().used(n);
        for (std::size_t i = 0; i < n; ++i) {
            UdpLink link(loop(), *sender_, slots[i].from);
            // A datagram of the buffer's full size may have been cut: it is too
            // large to handle either way, so it is passed on as it is and dropped.
            engine().onClient(link, FiveTuple{toTransport(slots[i].from), local_},
                              slots[i].buffer.first(slots[i].length), now);
        }
    }
    rearm();
    if (more) {
        asio::post(loop().io(), [this, open = open_] {
            if (*open) drain();
        });
    } else {
        wait();
    }
}

// ---- One socket read for several loops ----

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
        auto& r = *receives_.emplace_back(std::make_unique<Receive>());
        r.buffer.resize(1600);
        receive(r);
    }
    for (unsigned i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void UdpFanIn::receive(Receive& r) {
    socket_.async_receive_from(asio::buffer(r.buffer), r.from, [this, &r](const asio::error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted) return;
        // Anything but a passing error ends this receive: the socket failed.
        if (ec && !transientReceiveError(ec)) return;
        // A datagram longer than the buffer is handed on cut, as a loop's
        // own socket hands it on, and dropped by the engine.
        if (!ec || ec == asio::error::message_size) {
            const auto bytes = std::span(r.buffer).first(std::min(n, r.buffer.size()));
            entrances_[ownerOf(r.from, entrances_.size())]->deliver(
                ClientDatagram{r.from, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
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
    if (ec) return std::unexpected(socketError(ec));
    return {};
}

}  // namespace zjo::turn::net
