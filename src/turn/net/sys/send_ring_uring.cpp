#include <liburing.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "turn/net/sys/message_header_posix.hpp"
#include "turn/net/sys/send_ring.hpp"

namespace zjo::turn::net::sys {
namespace {

// Datagrams per submission; a longer flush takes several.
constexpr unsigned kEntries = 256;

class UringSendRing final : public SendRing {
public:
    UringSendRing() = default;
    ~UringSendRing() override {
        if (open_) io_uring_queue_exit(&ring_);
    }
    UringSendRing(const UringSendRing&) = delete;
    UringSendRing& operator=(const UringSendRing&) = delete;

    bool start() {
        // Submission goes on past a request the kernel turns down (a bad
        // descriptor): each gets its own completion. Kernels without that
        // flag refuse the ring, and the loop keeps sendmmsg.
        io_uring_params params{};
        params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
        open_ = io_uring_queue_init_params(kEntries, &ring_, &params) == 0;
        return open_;
    }

    std::size_t send(std::span<BatchSender* const> senders, std::span<const SendSlot> slots,
                     std::span<asio::error_code> errors) override {
        std::size_t done = 0;
        while (open_ && done < slots.size()) {
            const std::size_t queued = queue(senders.subspan(done), slots.subspan(done));
            if (queued == 0) break;
            if (!complete(static_cast<unsigned>(queued), errors.subspan(done, queued))) {
                // What was submitted went out or failed unseen; nothing is sent twice.
                done += queued;
                close();
                break;
            }
            done += queued;
            if (queued < kEntries && done < slots.size()) break;  // a sender without a descriptor
        }
        return done;
    }

private:
    // Prepares up to kEntries sends, stopping before a sender the ring cannot use.
    std::size_t queue(std::span<BatchSender* const> senders, std::span<const SendSlot> slots) {
        const std::size_t n = slots.size() < kEntries ? slots.size() : kEntries;
        std::size_t i = 0;
        for (; i < n; ++i) {
            const std::optional<Descriptor> fd = senders[i]->descriptor();
            if (!fd || *fd < 0) break;  // none, or a closed socket's
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            if (sqe == nullptr) break;
            sendHeader(msgs_[i], iov_[i], control_[i], slots[i]);
            // MSG_DONTWAIT: a full socket buffer fails this datagram at once,
            // as sendmmsg does, rather than the ring retrying it later.
            io_uring_prep_sendmsg(sqe, *fd, &msgs_[i], MSG_DONTWAIT);
            io_uring_sqe_set_data64(sqe, i);
        }
        return i;
    }

    // Submits what queue() prepared and waits for every completion. False
    // when the ring failed: its prepared or outstanding sends are unknown.
    bool complete(unsigned n, std::span<asio::error_code> errors) {
        int submitted;
        do {
            submitted = io_uring_submit_and_wait(&ring_, n);
        } while (submitted == -EINTR);
        if (submitted < 0 || static_cast<unsigned>(submitted) != n) return false;
        unsigned seen = 0;
        while (seen < n) {
            io_uring_cqe* cqe = nullptr;
            const int w = io_uring_wait_cqe(&ring_, &cqe);
            if (w == -EINTR) continue;
            if (w < 0) return false;
            unsigned head;
            unsigned got = 0;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                const auto at = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
                if (cqe->res < 0 && at < errors.size())
                    errors[at] = asio::error_code(-cqe->res, asio::error::get_system_category());
                ++got;
            }
            io_uring_cq_advance(&ring_, got);
            seen += got;
        }
        return true;
    }

    void close() {
        if (open_) io_uring_queue_exit(&ring_);
        open_ = false;
    }

    io_uring ring_{};
    bool open_ = false;
    std::array<msghdr, kEntries> msgs_;
    std::array<iovec, kEntries> iov_;
    std::array<DestinationControl, kEntries> control_;
};

}  // namespace

std::unique_ptr<SendRing> SendRing::open() {
    auto ring = std::make_unique<UringSendRing>();
    if (!ring->start()) return nullptr;
    return ring;
}

}  // namespace zjo::turn::net::sys
