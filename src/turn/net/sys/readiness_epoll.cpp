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
        : io_(io), fd_(io), onReady_(std::move(onReady)) {
        const int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd >= 0) {
            asio::error_code ec;
            fd_.assign(fd, ec);
            if (ec) ::close(fd);
        }
    }
    // Closing the set cancels its wait.
    ~Impl() {
        asio::error_code ec;
        fd_.close(ec);
    }

    Status add(RelayedSocket& socket, Readable* reader) {
        if (!fd_.is_open()) return fail("epoll unavailable");
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.ptr = reader;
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
        fd_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
            // Cancelled: the set is closed and this watch stopped.
            if (ec) return;
            armed_ = false;
            harvest();
        });
    }

    void harvest() {
        std::array<epoll_event, 256> events;
        const int n = ::epoll_wait(fd_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
        if (n > 0) {
            std::array<Readable*, 256> ready;
            for (int i = 0; i < n; ++i)
                ready[static_cast<std::size_t>(i)] = static_cast<Readable*>(events[static_cast<std::size_t>(i)].data.ptr);
            onReady_(std::span<Readable* const>(ready.data(), static_cast<std::size_t>(n)));
        }
        if (n == static_cast<int>(events.size())) {
            // More may be ready: after the handlers waiting now.
            asio::post(io_, [this] { harvest(); });
        } else {
            arm();
        }
    }

    asio::io_context& io_;
    asio::posix::stream_descriptor fd_;
    Ready onReady_;
    bool armed_ = false;
};

Readiness::Readiness(asio::io_context& io, Ready onReady) : impl_(std::make_unique<Impl>(io, std::move(onReady))) {}
Readiness::~Readiness() = default;
Status Readiness::add(RelayedSocket& socket, Readable* reader) { return impl_->add(socket, reader); }
void Readiness::remove(RelayedSocket& socket) { impl_->remove(socket); }

}  // namespace zjo::turn::net::sys
