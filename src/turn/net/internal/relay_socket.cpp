#include "turn/net/internal/relay_socket.hpp"

#include <asio/post.hpp>

#include "turn/net/clock.hpp"
#include "turn/net/convert.hpp"
#include "turn/net/internal/entrance.hpp"
#include "turn/net/internal/not_applied.hpp"
#include "turn/net/internal/receive_errors.hpp"
#include "turn/net/internal/socket_count.hpp"
#include "turn/net/loop.hpp"
#include "turn/net/sys/watched_socket.hpp"

namespace zjo::turn::net {
namespace {

using asio::ip::udp;

constexpr int kRelayedReceiveBuffer = 1024 * 1024;

class NetRelaySocket final : public RelaySocket {
public:
    struct State final : sys::Readable, std::enable_shared_from_this<State> {
        explicit State(udp::socket s) : socket(std::move(s)) {}
        sys::WatchedSocket socket;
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
            const Loop::Batch batch(loop);
            const auto slots = loop.takeSlots();
            auto got = socket.receive(slots);
            if (!got && !transientReceiveError(got.error())) return fail();
            const std::size_t n = got ? *got : 0;
            loop.holdSlots(n);
            for (std::size_t i = 0; i < n && !closed; ++i) {
                // A peer datagram longer than the read buffer is dropped, not relayed cut.
                if (slots[i].truncated) {
                    counterAt(e.engine().stats().dropped, Drop::TooLarge).add();
                    continue;
                }
                // The slot's buffer starts after the headroom the engine writes into.
                const std::span<std::uint8_t> whole(slots[i].buffer.data() - Engine::kPeerHeadroom, Loop::kSlotSize);
                e.engine().onPeer(*owner, toTransport(slots[i].from), whole, slots[i].length);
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
        const sys::SendSlot slot{data.data(), data.size(), toUdp(peer), {}};
        if (const auto r = s_->socket.sendBatch(std::span(&slot, 1)); r.sent != 1)
            return std::unexpected(systemError(r.error));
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

}  // namespace

Result<std::unique_ptr<RelaySocket>> openRelaySocket(Entrance& entrance, udp::socket socket, Allocation* owner) {
    // Room for a peer's burst (a client's whole window echoed back at once)
    // while the loop serves its other sockets; the system caps the request.
    asio::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(kRelayedReceiveBuffer), ec);
    if (ec) notApplied("relayed socket receive buffer size", ec);
    auto state = std::make_shared<NetRelaySocket::State>(std::move(socket));
    state->entrance = &entrance;
    state->owner = owner;
    if (owner != nullptr) {
        ZJO_TRY(entrance.loop().readiness().add(state->socket, state.get()));
    }
    // Counted from here; the relayed socket's owner uncounts it as it closes.
    noteSocketOpened();
    return std::make_unique<NetRelaySocket>(state);
}

}  // namespace zjo::turn::net
