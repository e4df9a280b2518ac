/*
 * Drives a group of clients from one thread: run() sets them up, then either passes traffic or
 * holds them until the stop flag. Input goes from epoll through onEvent and readUdp or readTcp to
 * onMessage, which feeds the handshake or, once the client is ready, onEcho. Output is only
 * requested there, by raising `pending` and marking the client dirty; flushDirty later calls
 * sendData. This delay matters because UDP receiving and data sending share arena_, msgs_ and
 * iov_, so sending in the middle of a received batch would overwrite datagrams not yet read.
 */
#include "bench/loadgen/worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace zjo::bench {

Worker::Worker(const Options& o, Shared& shared, const std::vector<TransportAddress>& peers,
               std::vector<std::uint32_t> ids)
    : o_(o), shared_(shared), rng_(std::random_device{}()) {
    handshake_.raw = o.raw();
    handshake_.tcp = o.tcp();
    handshake_.bindChannel = o.mode == "channel";
    handshake_.allocateOnly = o.test == "allocrate";
    handshake_.secret = o.secret;
    handshake_.user = o.user;
    server_ = parseEndpoint(o.server);
    serverSa_ = toSockaddr(server_);
    clientIp_ = parseV4(o.clientIp);
    // Sized once and not resized later: epoll events carry indexes into this vector, and dirty_
    // and traffic() hold pointers to its elements.
    clients_.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        clients_[i].index = ids[i];
        // Peers are dealt by client id over all threads: with 2 peers, client 5 gets peers[1].
        clients_[i].hs = Handshake(handshake_, peers.empty() ? TransportAddress{} : peers[ids[i] % peers.size()]);
    }
    ep_ = epoll_create1(0);
    if (ep_ < 0) die("epoll: " + std::string(std::strerror(errno)));
    arena_.resize(kBatch * kSlot);
    msgs_.resize(kBatch);
    iov_.resize(kBatch);
}
Worker::~Worker() {
    for (auto& c : clients_) if (c.fd >= 0) close(c.fd);
    close(ep_);
}


void Worker::run() {
    setup();
    // Counted even when clients failed: it says that this thread has finished its setup, not that
    // its clients are ready.
    shared_.setupDone.fetch_add(1);
    if (o_.test == "traffic") {
        std::int64_t t0;
        while ((t0 = shared_.trafficStart.load()) == 0) {
            if (shared_.stop.load()) return;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        traffic(Window::from(o_, t0));
    } else {
        while (!shared_.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}


// Handshakes, at most `concurrency` at a time, until every client is set up or has failed.
void Worker::setup() {
    // Bounds the whole setup phase of this thread, not one handshake.
    const std::int64_t deadline = nowNs() + 120 * kSec;
    std::size_t next = 0;
    std::int64_t lastScan = nowNs();
    epoll_event evs[256];
    while ((next < clients_.size() || active_ > 0) && nowNs() < deadline) {
        while (active_ < o_.concurrency && next < clients_.size()) begin(clients_[next++]);
        // The 5 ms timeout keeps the loop turning when no answer arrives, so that retransmissions
        // and the deadline are still handled.
        const int n = epoll_wait(ep_, evs, 256, 5);
        for (int i = 0; i < n; ++i) onEvent(evs[i]);
        const std::int64_t now = nowNs();
        if (now - lastScan > 20 * kMs) {
            lastScan = now;
            for (std::size_t i = 0; i < next; ++i) retransmit(clients_[i], now);
        }
    }
    // After the deadline, clients still in a handshake or not yet begun are counted as failed.
    for (auto& c : clients_) if (c.hs.handshaking() || c.hs.state() == St::Idle) finish(c, false, 0);
    stats_.setupEnd = nowNs();
}

void Worker::begin(Client& c) {
    // Taken before anything can fail, because account() gives the slot back for each client that
    // has begun.
    ++active_;
    c.begun = true;
    const int fd = socket(AF_INET, (o_.tcp() ? SOCK_STREAM : SOCK_DGRAM), 0);
    if (fd < 0) {
        ++stats_.socketErrors;
        finish(c, false, 0);
        return;
    }
    c.fd = fd;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    std::memcpy(&local.sin_addr, clientIp_.bytes().data(), 4);
    const int one = 1;
    // Without this, bind would reserve a port at once. Leaving the choice to connect lets sockets
    // share a local port as long as the full address pairs differ.
    if (o_.tcp()) setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // The socket is still blocking here, so a TCP connect has finished or failed when it returns;
    // non-blocking mode is set further down.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        (o_.tcp() && connect(fd, reinterpret_cast<const sockaddr*>(&serverSa_), sizeof serverSa_) != 0)) {
        ++stats_.socketErrors;
        finish(c, false, 0);
        return;
    }
    if (o_.tcp()) {
        // Small frames would otherwise wait for earlier ones to be acknowledged, which would show
        // up as latency.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c.rx.resize(1 << 15);
    }
    if (o_.allocations <= 16) {
        // Few clients carry the whole load: give their sockets room for a full window.
        const int buf = 4 << 20;
        // The FORCE options may exceed the system limit but need CAP_NET_ADMIN; if they are
        // refused, the socket keeps its former buffer size.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(&c - clients_.data());
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    // Wall-clock time, since the username carries it to the relay; timers in this program use the
    // monotonic clock of nowNs().
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    c.hs.start(expiry, drawId(), nowNs());
    transmit(c, c.hs.request());
}

// Ends the client's handshake from outside, unless it has ended already.
void Worker::finish(Client& c, bool ok, int code) {
    if (c.hs.end(ok)) account(c, ok, code);
}

// Counts a handshake that has just ended; a failed client's socket closes.
void Worker::account(Client& c, bool ok, int code) {
    // Clients failed by the final sweep of setup() without having begun never took a slot.
    if (c.begun) --active_;
    if (ok) {
        ++stats_.ready;
    } else {
        ++stats_.failed;
        // Code 0 gathers failures that came without an error code, such as socket errors and
        // handshakes that ran out of retries.
        ++stats_.errorCodes[code];
        if (c.fd >= 0) {
            epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            // The value -1 marks the client as closed; onEvent, markDirty and flushDirty test it
            // before using the socket.
            c.fd = -1;
        }
    }
}

turn::TransactionId Worker::drawId() {
    turn::TransactionId tid{};
    for (auto& b : tid) b = static_cast<std::uint8_t>(rng_());
    return tid;
}

void Worker::retransmit(Client& c, std::int64_t now) {
    switch (c.hs.retransmit(now)) {
        case Handshake::Event::Send: transmit(c, c.hs.request()); break;
        case Handshake::Event::Failed: account(c, false, 0); break;
        default: break;
    }
}

// A UDP request that is lost or refused by the socket is left to retransmit(). On TCP the bytes
// queue behind any unsent rest, so a partly written frame is completed before the next one starts.
void Worker::transmit(Client& c, std::span<const std::uint8_t> bytes) {
    if (!o_.tcp()) {
        sendto(c.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&serverSa_), sizeof serverSa_);
        return;
    }
    c.tx.insert(c.tx.end(), bytes.begin(), bytes.end());
    flushTcp(c);
}

// If 104 bytes are queued and write takes 60, txOff becomes 60 and EPOLLOUT is switched on; a
// later event writes the other 44, empties the queue and switches it off. Left on, it would wake
// the loop constantly, as an idle socket is writable.
void Worker::flushTcp(Client& c) {
    while (c.txOff < c.tx.size()) {
        const ssize_t n = write(c.fd, c.tx.data() + c.txOff, c.tx.size() - c.txOff);
        if (n <= 0) break;
        c.txOff += static_cast<std::size_t>(n);
    }
    if (c.txOff == c.tx.size()) c.tx.clear(), c.txOff = 0;
    const bool wantOut = !c.tx.empty();
    if (wantOut != c.wantOut) {
        c.wantOut = wantOut;
        epoll_event ev{};
        ev.events = EPOLLIN | (wantOut ? EPOLLOUT : 0u);
        ev.data.u64 = static_cast<std::uint64_t>(&c - clients_.data());
        epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
}

void Worker::onEvent(const epoll_event& ev) {
    Client& c = clients_[ev.data.u64];
    if (c.fd < 0) return;
    if (o_.tcp() && (ev.events & EPOLLOUT)) flushTcp(c);
    // Errors and hang-ups take the read path too, where the failing read reports them.
    if (ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        if (o_.tcp()) readTcp(c);
        else readUdp(c);
    }
}

void Worker::readUdp(Client& c) {
    for (;;) {
        for (std::size_t k = 0; k < kBatch; ++k) {
            iov_[k] = {arena_.data() + k * kSlot, kSlot};
            // The reset is essential: sendData leaves msg_name pointing at serverSa_, and recvmmsg
            // would write the sender's address into it.
            msgs_[k].msg_hdr = {};
            msgs_[k].msg_hdr.msg_iov = &iov_[k];
            msgs_[k].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(c.fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        // One arrival time serves the whole batch, so up to 64 echoes are measured against the
        // same instant.
        now_ = nowNs();
        for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
            onMessage(c, {arena_.data() + k * kSlot, msgs_[k].msg_len});
            // A message can fail the handshake, which closes the socket; the rest of the batch is
            // then dropped.
            if (c.fd < 0) return;
        }
        if (static_cast<std::size_t>(n) < kBatch) return;
    }
}

void Worker::readTcp(Client& c) {
    for (;;) {
        // A full buffer holding no complete frame must grow, or read would be given zero bytes of
        // room and its 0 taken for end of stream.
        if (c.rxLen == c.rx.size()) c.rx.resize(c.rx.size() * 2);
        const ssize_t n = read(c.fd, c.rx.data() + c.rxLen, c.rx.size() - c.rxLen);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // A ready client was already counted by account(), so its loss is a disconnect; before
            // that, it is a failed handshake.
            if (c.hs.state() == St::Ready) {
                ++stats_.disconnects;
                epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                close(c.fd);
                c.fd = -1;
            } else {
                finish(c, false, 0);
            }
            return;
        }
        if (n < 0) return;
        c.rxLen += static_cast<std::size_t>(n);
        now_ = nowNs();
        std::size_t off = 0;
        for (;;) {
            const auto s = c.framer.next({c.rx.data() + off, c.rxLen - off});
            if (s.kind == turn::Framer::Kind::NeedMore) break;
            // The frame boundary is lost, so everything buffered is discarded and counted as one
            // stray.
            if (s.kind == turn::Framer::Kind::NotTurn) {
                ++stats_.stray;
                off = c.rxLen;
                break;
            }
            if (s.kind == turn::Framer::Kind::Frame) onMessage(c, s.frame);
            off += s.consumed;
            if (c.fd < 0) return;
        }
        // Only now may the bytes move, since frames handed to onMessage point into rx. With 250
        // bytes holding two frames of 104, off is 208 and the last 42 move to the front.
        if (off > 0) {
            std::memmove(c.rx.data(), c.rx.data() + off, c.rxLen - off);
            c.rxLen -= off;
        }
        // A read that filled less than half the buffer has probably drained the socket; if not,
        // level-triggered epoll reports it again.
        if (static_cast<std::size_t>(n) < c.rx.size() / 2) return;
    }
}

// The state decides the meaning: once ready, a repeated handshake answer has no payload and counts
// as stray. Messages for a client that is neither ready nor in a handshake are ignored.
void Worker::onMessage(Client& c, std::span<const std::uint8_t> bytes) {
    if (c.hs.state() == St::Ready) {
        const auto payload = payloadOf(bytes);
        if (!payload) {
            ++stats_.stray;
            return;
        }
        onEcho(c, *payload);
        return;
    }
    if (!c.hs.handshaking()) return;
    // A new transaction id is drawn up front in case this answer leads to another request.
    const Handshake::Step step = c.hs.onMessage(bytes, drawId(), nowNs());
    if (step.integrityFailure) ++stats_.integrityFailures;
    switch (step.event) {
        case Handshake::Event::Send: transmit(c, c.hs.request()); break;
        case Handshake::Event::Stray: ++stats_.stray; break;
        case Handshake::Event::Ready: ready(c); break;
        case Handshake::Event::Failed: account(c, false, step.code); break;
        case Handshake::Event::None: break;
    }
}

void Worker::ready(Client& c) {
    // The raw forwarder passes frames unchanged, so they need a framing that payloadOf can read on
    // return; ChannelData serves for both.
    if (o_.raw() || o_.mode == "channel") {
        c.frame = channelDataFrame(kChannel, static_cast<std::size_t>(o_.size));
    } else {
        const turn::TransactionId tid = drawId();
        c.frame = sendIndicationFrame(tid, c.hs.peer(), static_cast<std::size_t>(o_.size));
    }
    account(c, true, 0);
}

// Open loop: sends at the rate, or keeps each client's share of the window in flight.
void Worker::traffic(const Window& w) {
    std::vector<Client*> ready;
    for (auto& c : clients_) if (c.hs.state() == St::Ready) ready.push_back(&c);
    const std::uint64_t total = std::max<std::uint64_t>(1, shared_.totalReady.load());
    // A window of 64 over 4 ready clients gives each 16; over 100 clients the division gives 0 and
    // is raised to 1, so each can still send.
    const auto share = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(o_.window) / total));
    for (Client* c : ready) {
        c->share = share;
        c->lastProgress = w.start;
        if (o_.flood()) c->pending = share, markDirty(*c);
    }
    // This thread's part of the rate: with 25 of 100 ready clients and a rate of 10,000 it sends
    // 2,500 per second.
    const double myRate = o_.rate * static_cast<double>(ready.size()) / static_cast<double>(total);
    std::uint64_t issued = 0;
    std::size_t rr = 0;
    WindowCpu cpu;
    std::int64_t lastScan = w.start;
    epoll_event evs[256];
    for (;;) {
        now_ = nowNs();
        if (now_ >= w.drainEnd) break;
        cpu.tick(w, now_);
        measuring_ = now_ >= w.measureStart && now_ < w.measureEnd;
        sending_ = now_ < w.measureEnd;
        if (sending_ && !o_.flood() && !ready.empty()) {
            const std::int64_t elapsed = std::max<std::int64_t>(0, now_ - w.start);
            // Taken from the whole elapsed time, so a late round catches up and rounding does not
            // add up: at 2,500 per second, 0.1 s makes 250 due, and with 240 issued 10 more
            // follow.
            const auto due = static_cast<std::uint64_t>(static_cast<double>(elapsed) * myRate / 1e9);
            // With 50,000 due and 5,000 issued, issued jumps to 40,000: 35,000 packets are skipped
            // and 10,000 sent.
            if (due > issued + 10'000) issued = due - 10'000;  // far behind: do not burst without bound
            for (; issued < due; ++issued) {
                Client& c = *ready[rr];
                rr = (rr + 1) % ready.size();
                ++c.pending;
                markDirty(c);
            }
        }
        if (sending_) flushDirty();
        // Pacing needs a wait of 20 microseconds, finer than the milliseconds of epoll_wait. A
        // flood is driven by arriving echoes and can wait longer.
        const timespec timeout{0, o_.flood() ? 1 * kMs : 20'000};
        const int n = epoll_pwait2(ep_, evs, 256, &timeout, nullptr);
        for (int i = 0; i < n; ++i) onEvent(evs[i]);
        // Refills come only from echoes, so a client whose packets all vanished would stay silent.
        // With seq 116 and nextExpected 100, 16 packets are written off after 200 ms without
        // progress; their echoes, if they still come, count as late.
        if (o_.flood() && sending_ && now_ - lastScan > 50 * kMs) {
            lastScan = now_;
            for (Client* c : ready) {
                const std::uint32_t inflight = c->seq - c->nextExpected;
                if (inflight > 0 && now_ - c->lastProgress > 200 * kMs) {
                    // The whole window was lost: start it again.
                    ++stats_.stalls;
                    c->nextExpected = c->seq;
                    c->lastProgress = now_;
                    c->pending = c->share;
                    markDirty(*c);
                }
            }
        }
    }
    // Closes the CPU measurement even if the last round jumped from before measureEnd to past
    // drainEnd.
    cpu.tick(w, w.drainEnd);
    stats_.cpuSeconds = cpu.seconds();
}

void Worker::markDirty(Client& c) {
    // The flag keeps a client in the list at most once, however many packets are added before the
    // next flush.
    if (c.dirty || c.fd < 0) return;
    c.dirty = true;
    dirty_.push_back(&c);
}

void Worker::flushDirty() {
    // Clients with packets left are collected apart, since markDirty appends to dirty_, which must
    // not grow while it is being walked.
    std::vector<Client*> again;
    for (Client* c : dirty_) {
        c->dirty = false;
        if (c->fd >= 0 && c->pending > 0) sendData(*c);
        if (c->fd >= 0 && c->pending > 0) again.push_back(c);
    }
    dirty_.clear();
    for (Client* c : again) markDirty(*c);
}

void Worker::sendData(Client& c) {
    if (o_.tcp() && !c.tx.empty()) return;  // the stream is full: wait until it drains
    const std::size_t frameSize = c.frame.bytes.size();
    while (c.pending > 0) {
        const std::size_t k = std::min<std::size_t>(c.pending, kBatch);
        for (std::size_t j = 0; j < k; ++j) {
            std::uint8_t* slot = arena_.data() + j * kSlot;
            std::memcpy(slot, c.frame.bytes.data(), frameSize);
            // Each copy gets its own number and the current time in its first 16 payload bytes.
            // The frame must fit a slot of 2048 bytes.
            writeStamp({slot + c.frame.payloadAt, kStampSize},
                       Stamp{static_cast<std::uint64_t>(now_), c.index, c.seq + static_cast<std::uint32_t>(j)});
        }
        std::size_t sent = 0;
        if (o_.tcp()) {
            for (std::size_t j = 0; j < k; ++j) transmit(c, {arena_.data() + j * kSlot, frameSize});
            // The stream queue accepts all frames, so they count as sent even while some bytes
            // still wait in tx.
            sent = k;
        } else {
            for (std::size_t j = 0; j < k; ++j) {
                iov_[j] = {arena_.data() + j * kSlot, frameSize};
                msgs_[j].msg_hdr = {};
                msgs_[j].msg_hdr.msg_name = &serverSa_;
                msgs_[j].msg_hdr.msg_namelen = sizeof serverSa_;
                msgs_[j].msg_hdr.msg_iov = &iov_[j];
                msgs_[j].msg_hdr.msg_iovlen = 1;
            }
            const int n = sendmmsg(c.fd, msgs_.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
            sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        // With nothing in flight the stall timer restarts here; otherwise idle time before this
        // send would count as a stall.
        if (sent > 0 && c.seq == c.nextExpected) c.lastProgress = now_;
        // Only accepted packets advance seq, so refused ones cause no gap. With 100 pending, 64 go
        // first; if the socket then takes 20 of 36, seq has risen by 84 and 16 stay pending, to be
        // stamped afresh.
        c.seq += static_cast<std::uint32_t>(sent);
        c.pending -= static_cast<std::uint32_t>(sent);
        stats_.sentTotal += sent;
        if (measuring_) stats_.sentWindow += sent;
        if (sent < k) return;  // the socket is full: try again on the next round
        if (o_.tcp() && !c.tx.empty()) return;
    }
}

void Worker::onEcho(Client& c, std::span<const std::uint8_t> payload) {
    const auto s = readStamp(payload);
    if (!s || s->client != c.index) {
        ++stats_.stray;
        return;
    }
    ++stats_.receivedTotal;
    if (measuring_) {
        ++stats_.receivedWindow;
        // The cap limits the samples to 200 MB per worker. A latency is stored in 32 bits and
        // clamped at about 4.29 s.
        if (stats_.latencyNs.size() < 50'000'000)
            stats_.latencyNs.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(now_ - static_cast<std::int64_t>(s->sentNs), 0xFFFFFFFF)));
    }
    // Sequence numbers compared as distances, so that they may wrap.
    const auto ahead = static_cast<std::int32_t>(s->seq - c.nextExpected);
    // With 10 expected, an echo numbered 13 adds 3 gaps and moves the expectation to 14. If 11
    // arrives afterwards it counts as late, and its gap is not taken back.
    if (ahead >= 0) {
        stats_.gaps += static_cast<std::uint32_t>(ahead);
        c.nextExpected = s->seq + 1;
        c.lastProgress = now_;
    } else {
        ++stats_.late;
    }
    if (o_.flood() && sending_) {
        // Skipped numbers no longer count as in flight, so losses are refilled too: with share 16,
        // seq 116 and nextExpected now 103, 13 are in flight and pending becomes 3.
        const std::uint32_t inflight = c.seq - c.nextExpected;
        if (inflight + c.pending < c.share) {
            c.pending = c.share - inflight;
            markDirty(c);
        }
    }
}

}  // namespace zjo::bench
