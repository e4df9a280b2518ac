// One wait per socket, for systems without epoll.
#include <unordered_map>

#include "turn/net/sys/readiness.hpp"

namespace zjo::turn::net::sys {

class Readiness::Impl {
public:
    explicit Impl(Ready onReady) : onReady_(std::move(onReady)) {}
    ~Impl() {
        for (auto& [socket, alive] : watched_) *alive = false;
    }

    Status add(RelayedSocket& socket, void* tag) {
        auto alive = std::make_shared<bool>(true);
        watched_[&socket] = alive;
        wait(socket, tag, alive);
        return {};
    }

    void remove(RelayedSocket& socket) {
        const auto it = watched_.find(&socket);
        if (it == watched_.end()) return;
        *it->second = false;
        watched_.erase(it);
    }

private:
    void wait(RelayedSocket& socket, void* tag, const std::shared_ptr<bool>& alive) {
        socket.socket().async_wait(asio::ip::udp::socket::wait_read, [this, &socket, tag, alive](const asio::error_code& ec) {
            if (!*alive) return;
            void* const tags[] = {tag};
            onReady_(tags);
            // The reader may have removed the socket, or found it failed.
            if (*alive && !ec) wait(socket, tag, alive);
        });
    }

    Ready onReady_;
    std::unordered_map<RelayedSocket*, std::shared_ptr<bool>> watched_;
};

Readiness::Readiness(asio::io_context&, Ready onReady) : impl_(std::make_unique<Impl>(std::move(onReady))) {}
Readiness::~Readiness() = default;
Status Readiness::add(RelayedSocket& socket, void* tag) { return impl_->add(socket, tag); }
void Readiness::remove(RelayedSocket& socket) { impl_->remove(socket); }

}  // namespace zjo::turn::net::sys
