#include "support/loopback.hpp"

#include <algorithm>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "common/endian.hpp"
#include "turn/codec/channel_data.hpp"

namespace zjo::test {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// A timeout, an unparsable answer and an error response all count as failure.
bool isSuccess(const std::optional<Bytes>& answer) {
    if (!answer) return false;
    const auto m = turn::MessageView::parse(*answer);
    return m && m->cls() == turn::Class::SuccessResponse;
}

}  // namespace

udp::endpoint udpEndpoint(const TransportAddress& a) {
    const IpAddress ip = a.ip.canonical();
    const auto b = ip.bytes();
    // The number of address bytes picks the family: four make an IPv4 endpoint, otherwise they
    // fill the 16 bytes of an IPv6 one.
    if (b.size() == 4) return {asio::ip::address_v4({b[0], b[1], b[2], b[3]}), a.port};
    asio::ip::address_v6::bytes_type v6;
    std::copy(b.begin(), b.end(), v6.begin());
    return {asio::ip::address_v6(v6), a.port};
}

TransportAddress fromEndpoint(const udp::endpoint& e) {
    return TransportAddress{*parseIp(e.address().to_string()), e.port()};
}

// ---- UDP ----

UdpClient::UdpClient(std::uint16_t serverPort, const char* bindIp) : socket_(io_), server_(kLoopback, serverPort) {
    socket_.open(udp::v4());
    // Port 0 lets the system pick a free port, which local() then reports.
    socket_.bind(udp::endpoint(asio::ip::make_address_v4(bindIp), 0));
    socket_.non_blocking(true);
}

void UdpClient::send(std::span<const std::uint8_t> message) {
    asio::error_code ec;
    // The error code overload keeps a failed send from throwing. The error is dropped, so a test
    // notices only through a missing answer.
    socket_.send_to(asio::buffer(message.data(), message.size()), server_, 0, ec);
}

void UdpClient::sendTo(const TransportAddress& to, std::span<const std::uint8_t> data) {
    asio::error_code ec;
    socket_.send_to(asio::buffer(data.data(), data.size()), udpEndpoint(to), 0, ec);
}

std::optional<UdpClient::Datagram> UdpClient::receiveFrom(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    // Larger than any UDP payload, so no datagram is cut short.
    Bytes buf(65536);
    for (;;) {
        udp::endpoint from;
        asio::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec) {
            buf.resize(n);
            return Datagram{std::move(buf), fromEndpoint(from)};
        }
        // A refused connection can be the late report of an earlier send to a closed port, so it
        // counts as nothing received yet and polling goes on.
        if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::connection_refused)
            return std::nullopt;
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

std::optional<Bytes> UdpClient::receive(std::chrono::milliseconds timeout) {
    auto d = receiveFrom(timeout);
    if (!d) return std::nullopt;
    return std::move(d->data);
}

TransportAddress UdpClient::local() const { return fromEndpoint(socket_.local_endpoint()); }

// ---- TCP ----

TcpClient::TcpClient(std::uint16_t port, int receiveBuffer) : socket_(io_) {
    asio::error_code ec;
    socket_.open(tcp::v4(), ec);
    // Set before connecting, because the window scale offered in the TCP handshake depends on the
    // buffer size.
    if (receiveBuffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    socket_.connect(tcp::endpoint(kLoopback, port), ec);
    // Taken before the next call overwrites `ec`. Non-blocking mode comes last so that the connect
    // itself waits for its outcome.
    connected_ = !ec;
    socket_.non_blocking(true, ec);
}

void TcpClient::send(std::span<const std::uint8_t> bytes) {
    // Non-blocking: the relay reads promptly, so a short wait completes it.
    std::size_t done = 0;
    const auto end = Clock::now() + 2s;
    while (done < bytes.size() && Clock::now() < end) {
        asio::error_code ec;
        // A write that would block adds 0, so the next round resumes at the same byte. Other
        // errors, or two seconds passing, end the send with the rest unsent and no report.
        done += socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return;
        if (ec) std::this_thread::sleep_for(1ms);
    }
}

std::optional<Bytes> TcpClient::frame() {
    if (buffered_.size() < 4) return std::nullopt;
    std::size_t size = 0;
    const std::uint16_t first = load16(buffered_, 0);
    if (turn::isChannelNumber(first)) {
        // Header and data padded to 4, worked out here rather than with the framer's rule.
        size = 4 + ((std::size_t{load16(buffered_, 2)} + 3) & ~std::size_t{3});
    } else {
        if (buffered_.size() < turn::kHeaderSize) return std::nullopt;
        size = turn::kHeaderSize + load16(buffered_, 2);
    }
    if (buffered_.size() < size) return std::nullopt;
    Bytes out(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(size));
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(size));
    return out;
}

std::optional<Bytes> TcpClient::receive(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    std::array<std::uint8_t, 65536> chunk;
    for (;;) {
        // Tried before the closed test, so frames that arrived ahead of the close are still
        // delivered. A partial frame stays buffered across a timeout.
        if (auto f = frame()) return f;
        if (closed_) return std::nullopt;
        asio::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
        if (!ec) {
            buffered_.insert(buffered_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            // End of stream arrives here as an error too. The loop then makes one last try for a
            // buffered frame before giving up.
            closed_ = true;
            continue;
        }
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

bool TcpClient::closedWithin(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    std::array<std::uint8_t, 4096> chunk;
    while (!closed_) {
        asio::error_code ec;
        // Data read here is thrown away, since a close shows only once what came before it is
        // read. Don't expect to receive those frames afterwards.
        socket_.read_some(asio::buffer(chunk), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) closed_ = true;
        if (closed_ || Clock::now() >= end) break;
        // Sleeps only when nothing was there to read; after data it reads on at once.
        if (ec) std::this_thread::sleep_for(1ms);
    }
    return closed_;
}

TransportAddress TcpClient::local() const {
    asio::error_code ec;
    const auto e = socket_.local_endpoint(ec);
    return TransportAddress{*parseIp(e.address().to_string()), e.port()};
}

// ---- TURN session ----

TurnSession::TurnSession(Transport& transport, std::string secret, std::string username)
    : transport_(transport), secret_(std::move(secret)), username_(std::move(username)), seed_(1000) {}

// Sends an Allocate without credentials, to which a TURN server replies with its realm and nonce.
// The credentials depend on the realm, so they can be made only now.
bool TurnSession::learnNonce() {
    Request probe(turn::Method::Allocate, nextSeed());
    probe.transport();
    transport_.send(probe.bytes());
    const auto end = Clock::now() + 2s;
    while (Clock::now() < end) {
        // Passes only the time left, so stray messages can't stretch the two seconds.
        auto answer = transport_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!answer) return false;
        const auto m = turn::MessageView::parse(*answer);
        if (!m || !std::equal(probe.id().begin(), probe.id().end(), m->transactionId().begin())) {
            unasked_.push_back(std::move(*answer));
            continue;
        }
        nonce_ = text(*m, turn::Attr::Nonce);
        creds_ = test::credentials(secret_, username_, text(*m, turn::Attr::Realm));
        return !nonce_.empty();
    }
    return false;
}

std::optional<Bytes> TurnSession::signedBytes(const Request& r) {
    // The nonce is fetched on first need and then reused. If the server later rejects it, the
    // caller gets that error response as the answer.
    if (nonce_.empty() && !learnNonce()) return std::nullopt;
    return r.sign(creds_, nonce_);
}

std::optional<Bytes> TurnSession::request(const Request& r, std::chrono::milliseconds timeout) {
    const auto message = signedBytes(r);
    if (!message) return std::nullopt;
    transport_.send(*message);
    // The clock starts after signing, so a first request may take up to about two seconds more
    // than `timeout` while the nonce is learned.
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        auto answer = transport_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!answer) return std::nullopt;
        const auto m = turn::MessageView::parse(*answer);
        // Both id and class must match. Channel data, which doesn't parse as a message, and
        // indications from peers go to the queue instead.
        if (m && std::equal(r.id().begin(), r.id().end(), m->transactionId().begin()) &&
            (m->cls() == turn::Class::SuccessResponse || m->cls() == turn::Class::ErrorResponse))
            return answer;
        unasked_.push_back(std::move(*answer));
    }
    return std::nullopt;
}

std::optional<TransportAddress> TurnSession::allocate(std::optional<std::uint32_t> lifetime, std::uint8_t protocol) {
    Request r(turn::Method::Allocate, nextSeed());
    r.transport(protocol);
    // Without a value the attribute is left out and the server chooses the lifetime.
    if (lifetime) r.lifetime(*lifetime);
    const auto answer = request(r);
    if (!isSuccess(answer)) return std::nullopt;
    // Parsing again is sure to succeed, as isSuccess() has just parsed the same bytes.
    return xorAddress(*turn::MessageView::parse(*answer), turn::Attr::XorRelayedAddress);
}

// A lifetime of 0 asks the server to delete the allocation.
bool TurnSession::refresh(std::uint32_t lifetime) {
    Request r(turn::Method::Refresh, nextSeed());
    r.lifetime(lifetime);
    return isSuccess(request(r));
}

bool TurnSession::createPermission(const TransportAddress& peer) {
    Request r(turn::Method::CreatePermission, nextSeed());
    r.peer(peer);
    return isSuccess(request(r));
}

bool TurnSession::channelBind(std::uint16_t number, const TransportAddress& peer) {
    Request r(turn::Method::ChannelBind, nextSeed());
    r.channel(number).peer(peer);
    return isSuccess(request(r));
}

void TurnSession::sendIndication(const TransportAddress& peer, std::span<const std::uint8_t> data) {
    Request r(turn::Method::Send, nextSeed(), turn::Class::Indication);
    r.peer(peer).data(data);
    // Sent unsigned and without waiting, since TURN indications carry no authentication and get no
    // response. A dropped one shows only as data missing at the peer.
    transport_.send(r.bytes());
}

std::optional<Bytes> TurnSession::next(std::chrono::milliseconds timeout) {
    // Queued messages come first, in order of arrival, and `timeout` plays no part for them.
    if (!unasked_.empty()) {
        Bytes b = std::move(unasked_.front());
        unasked_.pop_front();
        return b;
    }
    return transport_.receive(timeout);
}

bool bindingAnsweredFirst(Transport& client, std::uint32_t seed) {
    const Request probe(turn::Method::Binding, seed);
    client.send(probe.bytes());
    const auto answer = client.receive(2s);
    if (!answer) return false;
    const auto m = turn::MessageView::parse(*answer);
    return m && m->is(turn::Method::Binding, turn::Class::SuccessResponse) &&
           std::equal(probe.id().begin(), probe.id().end(), m->transactionId().begin());
}

}  // namespace zjo::test
