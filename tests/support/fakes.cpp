/*
 * Stands in for the engine's surroundings without any network, keeping what the engine sends in
 * shared records. Direct sends are copied at once, while forwarded data waits as spans until the
 * test calls flush() on the record. Setting a failure text makes the matching calls fail and
 * record no data.
 */
#include "support/fakes.hpp"

namespace zjo::test {

Status FakeLink::send(std::span<const std::uint8_t> bytes) {
    if (record_->failWith) return fail(*record_->failWith);
    record_->sent.emplace_back(bytes.begin(), bytes.end());
    return {};
}

Status FakeLink::forward(std::span<const std::uint8_t> frame, turn::Traffic, const TransportAddress&) {
    if (record_->failWith) return fail(*record_->failWith);
    // Only the span is kept, so the caller's buffer must stay unchanged until flush() copies it.
    record_->pending.push_back(frame);
    return {};
}

void ClientRecord::flush() {
    for (const auto& p : pending) sent.emplace_back(p.begin(), p.end());
    pending.clear();
}

// Empties the record shared with retained links; forwarded frames not yet flushed stay pending.
std::vector<Bytes> FakeLink::take() { return std::exchange(record_->sent, {}); }

FakeRelaySocket::FakeRelaySocket(std::shared_ptr<RelayRecord> r, std::uint16_t port)
    : record_(std::move(r)), port_(port) {
    record_->open.insert(port_);
}

// Erases through an iterator to remove one entry; erasing by value would drop every socket open on
// the same port.
FakeRelaySocket::~FakeRelaySocket() { record_->open.erase(record_->open.find(port_)); }

Status FakeRelaySocket::sendTo(const TransportAddress& peer, std::span<const std::uint8_t> data) {
    if (record_->failWith) return fail(*record_->failWith);
    record_->sent.push_back({port_, peer, Bytes(data.begin(), data.end())});
    return {};
}

Status FakeRelaySocket::forward(const TransportAddress& peer, std::span<const std::uint8_t> data, turn::Traffic,
                                const TransportAddress&) {
    if (record_->failWith) return fail(*record_->failWith);
    record_->pending.push_back({port_, peer, data});
    return {};
}

void RelayRecord::flush() {
    for (const auto& p : pending) sent.push_back({p.fromPort, p.to, Bytes(p.data.begin(), p.data.end())});
    pending.clear();
}

bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    const auto p = reinterpret_cast<std::uintptr_t>(part.data()), w = reinterpret_cast<std::uintptr_t>(whole.data());
    // The offset is checked first so the subtraction can't wrap. In a whole of 100 bytes, a part
    // at offset 90 fits with 10 bytes but not with 11.
    return part.empty() || (p >= w && p - w <= whole.size() && whole.size() - (p - w) >= part.size());
}

Result<turn::RelayedPort> FakeChooser::choose(turn::PortParity parity, turn::Allocation* owner) {
    // Recorded before the failure test, so refused choices count as calls too.
    calls.push_back({parity, owner != nullptr});
    if (failWith) return fail(*failWith);
    std::uint16_t port = 0;
    do {
        if (!script.empty()) {
            port = script.front();
            script.pop_front();
        } else {
            port = next_++;
        }
    } while (parity == turn::PortParity::Even && port % 2 != 0);
    return turn::RelayedPort{std::make_unique<FakeRelaySocket>(record_, port), TransportAddress{publicIp, port}};
}

Status FakeRandom::fill(std::span<std::uint8_t> out) {
    if (fail) return zjo::fail("no entropy");
    // The counter carries on between calls and wraps from 255 to 0.
    for (auto& b : out) b = next_++;
    return {};
}

}  // namespace zjo::test
