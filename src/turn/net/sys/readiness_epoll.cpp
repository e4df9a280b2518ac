#include <dirent.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "turn/net/sys/readiness.hpp"

namespace zjo::turn::net::sys {
namespace {

// Whether the epoll set `fd` lists `target`, from the set's /proc entry.
bool listsDescriptor(int fd, int target) {
    const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
    std::FILE* f = std::fopen(info.c_str(), "re");
    if (f == nullptr) return false;
    bool found = false;
    std::array<char, 256> line;
    while (!found && std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
        int listed = -1;
        found = std::sscanf(line.data(), "tfd: %d", &listed) == 1 && listed == target;
    }
    std::fclose(f);
    return found;
}

// Asio keeps its epoll set to itself: it is the one set of the process that
// lists a descriptor just registered through this io_context. -1 when that
// cannot be told (no /proc, say).
int asioEpollSet(asio::io_context& io) {
    const int probe = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (probe < 0) return -1;
    asio::posix::stream_descriptor registered(io);
    asio::error_code ec;
    registered.assign(probe, ec);
    if (ec) {
        ::close(probe);
        return -1;
    }
    int found = -1;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == probe) continue;
            std::array<char, 64> target{};
            const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
            const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
            if (n <= 0 || std::string(target.data(), static_cast<std::size_t>(n)) != "anon_inode:[eventpoll]") continue;
            if (listsDescriptor(static_cast<int>(fd), probe)) {
                found = static_cast<int>(fd);
                break;
            }
        }
        ::closedir(dir);
    }
    registered.close(ec);
    return found;
}

}  // namespace

// Two ways of running. Nested (a loop run by its io_context alone, as tests
// do): the set is one of Asio's descriptors, waited on and then read with a
// second epoll_wait. Leading (run()): Asio's own set sits in this one, the
// thread waits here, and a socket's report is the wake-up itself.
class Readiness::Impl {
public:
    static constexpr std::size_t kHandlersPerPass = 64;

    Impl(asio::io_context& io, Ready onReady) : io_(io), fd_(io), onReady_(std::move(onReady)) {
        const int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd >= 0) {
            asio::error_code ec;
            fd_.assign(fd, ec);
            if (ec) ::close(fd);
        }
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    // Closing the set cancels its wait.
    ~Impl() {
        asio::error_code ec;
        fd_.close(ec);
        if (leading_ >= 0) ::close(leading_);
        if (wake_ >= 0) ::close(wake_);
    }

    Status add(WatchedSocket& socket, Readable* reader) {
        if (set() < 0) return fail("epoll unavailable");
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.ptr = reader;
        if (::epoll_ctl(set(), EPOLL_CTL_ADD, socket.descriptor().value_or(-1), &ev) != 0)
            return std::unexpected(Error("epoll_ctl", asio::error_code(errno, asio::error::get_system_category())));
        // A socket that has data already when it is added is reported at once.
        if (leading_ < 0 && !armed_) arm();
        return {};
    }

    void remove(WatchedSocket& socket) {
        epoll_event ev{};
        if (set() >= 0) ::epoll_ctl(set(), EPOLL_CTL_DEL, socket.descriptor().value_or(-1), &ev);
    }

    void run() {
        const int asioSet = fd_.is_open() && wake_ >= 0 ? asioEpollSet(io_) : -1;
        if (asioSet < 0 || !lead(asioSet)) {
            io_.run();
            return;
        }
        std::array<epoll_event, 256> events;
        std::array<Readable*, 256> ready;
        bool failed = false;
        for (;;) {
            // Whatever Asio has ready (handlers, timers, its sockets), without
            // waiting; a bounded number, since a busy socket's reads post one
            // another and the sockets here must not wait behind them.
            std::size_t ran = 0;
            while (ran < kHandlersPerPass && io_.poll_one() > 0) ++ran;
            if (io_.stopped()) break;
            const int wait = ran == kHandlersPerPass || !later_.empty() ? 0 : -1;
            const int n = ::epoll_wait(leading_, events.data(), static_cast<int>(events.size()), wait);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            std::size_t k = 0;
            for (int i = 0; i < n; ++i) {
                void* const p = events[static_cast<std::size_t>(i)].data.ptr;
                if (p == &asioMark_) continue;
                if (p == &wakeMark_) {
                    // Clears the count so the watch stops reporting it; the
                    // count means nothing, and a failed read leaves it clear
                    // already. `!` because glibc's read must have its result used.
                    std::uint64_t count = 0;
                    (void)!::read(wake_, &count, sizeof count);
                    continue;
                }
                ready[k++] = static_cast<Readable*>(p);
            }
            if (k > 0) onReady_(std::span<Readable* const>(ready.data(), k));
            // The next pass begins with what waited for it: the sockets
            // above have been served.
            ++passes_;
            running_.swap(later_);
            for (auto& fn : running_) fn();
            running_.clear();
        }
        follow(asioSet);
        // The set failed: the loop goes on the nested way.
        if (failed) io_.run();
    }

    std::uint64_t passes() const { return passes_; }

    void nextPass(std::function<void()> fn) {
        if (leading_ < 0) return asio::post(io_, std::move(fn));
        later_.push_back(std::move(fn));
    }

    void wake() {
        const std::uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }

private:
    int set() { return leading_ >= 0 ? leading_ : (fd_.is_open() ? fd_.native_handle() : -1); }

    // Takes the set out of Asio's and puts Asio's set and the wake-up into it.
    bool lead(int asioSet) {
        // Releasing it from Asio cancels the nested wait.
        const int set = fd_.release();
        if (set < 0) return false;
        leading_ = set;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &asioMark_;
        const bool asioIn = ::epoll_ctl(leading_, EPOLL_CTL_ADD, asioSet, &ev) == 0;
        ev.data.ptr = &wakeMark_;
        const bool wakeIn = asioIn && ::epoll_ctl(leading_, EPOLL_CTL_ADD, wake_, &ev) == 0;
        if (wakeIn) return true;
        follow(asioSet);
        return false;
    }

    // Back to the nested way: the set becomes one of Asio's descriptors again.
    void follow(int asioSet) {
        epoll_event ev{};
        ::epoll_ctl(leading_, EPOLL_CTL_DEL, asioSet, &ev);
        ::epoll_ctl(leading_, EPOLL_CTL_DEL, wake_, &ev);
        asio::error_code ec;
        fd_.assign(leading_, ec);
        if (ec) ::close(leading_);
        leading_ = -1;
        for (auto& fn : later_) asio::post(io_, std::move(fn));
        later_.clear();
        // The nested wait was cancelled on the way in: a new one reports
        // whatever arrived since.
        armed_ = false;
        if (fd_.is_open()) arm();
    }

    void arm() {
        armed_ = true;
        fd_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
            // Cancelled: the set is closed and this watch stopped, or it leads now.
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
            asio::post(io_, [this] {
                if (leading_ < 0) harvest();
            });
        } else {
            arm();
        }
    }

    asio::io_context& io_;
    asio::posix::stream_descriptor fd_;  // the set, while nested
    int leading_ = -1;                   // the set, while leading
    int wake_ = -1;
    char asioMark_ = 0, wakeMark_ = 0;   // what the set's reports of those two point at
    Ready onReady_;
    bool armed_ = false;
    std::vector<std::function<void()>> later_, running_;  // for the next pass, while leading
    std::uint64_t passes_ = 0;
};

Readiness::Readiness(asio::io_context& io, Ready onReady) : impl_(std::make_unique<Impl>(io, std::move(onReady))) {}
Readiness::~Readiness() = default;
Status Readiness::add(WatchedSocket& socket, Readable* reader) { return impl_->add(socket, reader); }
void Readiness::remove(WatchedSocket& socket) { impl_->remove(socket); }
bool Readiness::takesListening() const { return true; }
void Readiness::run() { impl_->run(); }
void Readiness::wake() { impl_->wake(); }
void Readiness::nextPass(std::function<void()> fn) { impl_->nextPass(std::move(fn)); }
std::uint64_t Readiness::passes() const { return impl_->passes(); }

}  // namespace zjo::turn::net::sys
