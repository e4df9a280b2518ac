// One wait per socket, for systems without epoll.
#include "turn/net/sys/readiness.hpp"

#include <asio/post.hpp>

namespace zjo::turn::net::sys {

struct WatchedSocket::Waits {
    static asio::ip::udp::socket& socket(WatchedSocket& s) { return s.socket_; }
};

class Readiness::Impl {
public:
    Impl(asio::io_context& io, Ready onReady) : io_(io), onReady_(std::move(onReady)) {}
    void run() { io_.run(); }
    asio::io_context& io() { return io_; }

    Status add(WatchedSocket& socket, Readable* reader) {
        wait(socket, reader);
        return {};
    }

private:
    // The socket's closing cancels its wait. A wait that completed before
    // the close still runs: the reader's state outlives the handlers in the
    // queue when it closes, so the report is ignored and the closed socket
    // not waited on again.
    void wait(WatchedSocket& socket, Readable* reader) {
        WatchedSocket::Waits::socket(socket).async_wait(
            asio::ip::udp::socket::wait_read, [this, &socket, reader](const asio::error_code& ec) {
                if (ec == asio::error::operation_aborted) return;
                Readable* const ready[] = {reader};
                onReady_(ready);
                // The reader may have closed the socket, or found it failed.
                if (!ec && socket.isOpen()) wait(socket, reader);
            });
    }

    asio::io_context& io_;
    Ready onReady_;
};

Readiness::Readiness(asio::io_context& io, Ready onReady) : impl_(std::make_unique<Impl>(io, std::move(onReady))) {}
Readiness::~Readiness() = default;
Status Readiness::add(WatchedSocket& socket, Readable* reader) { return impl_->add(socket, reader); }
void Readiness::remove(WatchedSocket&) {}
bool Readiness::takesListening() const { return false; }
void Readiness::run() { impl_->run(); }
void Readiness::wake() {}
void Readiness::nextPass(std::function<void()> fn) { asio::post(impl_->io(), std::move(fn)); }
std::uint64_t Readiness::passes() const { return 0; }

}  // namespace zjo::turn::net::sys
