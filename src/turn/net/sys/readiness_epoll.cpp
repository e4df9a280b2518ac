#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "turn/net/sys/readiness.hpp"

namespace zjo::turn::net::sys {

class Readiness::Impl {
public:
    Impl(asio::io_context& io, Ready onReady)
        : io_(io), fd_(io), onReady_(std::move(onReady)), alive_(std::make_shared<bool>(true)) {
        const int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd >= 0) {
            asio::error_code ec;
            fd_.assign(fd, ec);
            if (ec) ::close(fd);
        }
    }
    ~Impl() {
        *alive_ = false;
        asio::error_code ec;
        fd_.close(ec);
    }

    Status add(RelayedSocket& socket, void* tag) {
        if (!fd_.is_open()) return fail("epoll unavailable");
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.ptr = tag;
        if (::epoll_ctl(fd_.native_handle(), EPOLL_CTL_ADD, socket.native(), &ev) != 0)
            return std::unexpected(Error("epoll_ctl", asio::error_code(errno, asio::error::get_system_category())));
        // A socket that has data already when it is added is reported at once.
        if (!armed_) arm();
        return {};
    }

    void remove(RelayedSocket& socket) {
        epoll_event ev{};
        if (fd_.is_open()) ::epoll_ctl(fd_.native_handle(), EPOLL_CTL_DEL, socket.native(), &ev);
    }

private:
    void arm() {
        armed_ = true;
        fd_.async_wait(asio::posix::stream_descriptor::wait_read, [this, alive = alive_](const asio::error_code& ec) {
            if (!*alive) return;
            armed_ = false;
            if (ec) return;
            harvest();
        });
    }

    void harvest() {
        std::array<epoll_event, 256> events;
        const int n = ::epoll_wait(fd_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
        if (n > 0) {
            std::array<void*, 256> tags;
            for (int i = 0; i < n; ++i) tags[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i)].data.ptr;
            onReady_(std::span<void* const>(tags.data(), static_cast<std::size_t>(n)));
            if (!*alive_) return;
        }
        if (n == static_cast<int>(events.size())) {
            asio::post(io_, [this, alive = alive_] {
                if (*alive) harvest();
            });
        } else {
            arm();
        }
    }

    asio::io_context& io_;
    asio::posix::stream_descriptor fd_;
    Ready onReady_;
    std::shared_ptr<bool> alive_;
    bool armed_ = false;
};

Readiness::Readiness(asio::io_context& io, Ready onReady) : impl_(std::make_unique<Impl>(io, std::move(onReady))) {}
Readiness::~Readiness() = default;
Status Readiness::add(RelayedSocket& socket, void* tag) { return impl_->add(socket, tag); }
void Readiness::remove(RelayedSocket& socket) { impl_->remove(socket); }

}  // namespace zjo::turn::net::sys
