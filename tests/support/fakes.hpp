// Fakes of the interfaces the engine is handed: the way back to a client,
// relayed sockets with their chooser, and the random source. Each records
// what the engine did with it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/turn_client.hpp"
#include "turn/engine/engine.hpp"

namespace zjo::test {

// Everything sent to one client; the retained links of its allocation write
// here too.
// Relayed bytes are only referred to until the batch ends, as the I/O edge
// does: `pending` holds them until flush() copies them to `sent`.
struct ClientRecord {
    std::vector<Bytes> sent;
    std::vector<std::span<const std::uint8_t>> pending;
    std::optional<std::string> failWith;  // sends fail with this text
    void flush();
};

class FakeLink final : public turn::ClientLink {
public:
    FakeLink() : record_(std::make_shared<ClientRecord>()) {}
    explicit FakeLink(std::shared_ptr<ClientRecord> r) : record_(std::move(r)) {}

    Status send(std::span<const std::uint8_t> bytes) override;
    Status forward(std::span<const std::uint8_t> frame, turn::Traffic traffic, const TransportAddress& peer) override;
    std::shared_ptr<turn::ClientLink> retain() override { return std::make_shared<FakeLink>(record_); }

    ClientRecord& record() { return *record_; }
    std::vector<Bytes>& sent() { return record_->sent; }
    // The messages sent since the last call.
    std::vector<Bytes> take();

private:
    std::shared_ptr<ClientRecord> record_;
};

// Relayed sockets: what each sent, and which are still open.
struct RelayRecord {
    struct Datagram {
        std::uint16_t fromPort;
        TransportAddress to;
        Bytes data;
    };
    std::vector<Datagram> sent;
    struct Pending {
        std::uint16_t fromPort;
        TransportAddress to;
        std::span<const std::uint8_t> data;
    };
    std::vector<Pending> pending;  // relayed, referred to until flush()
    std::multiset<std::uint16_t> open;
    std::optional<std::string> failWith;  // sendTo fails with this text
    void flush();
};

class FakeRelaySocket final : public turn::RelaySocket {
public:
    FakeRelaySocket(std::shared_ptr<RelayRecord> r, std::uint16_t port);
    ~FakeRelaySocket() override;
    Status sendTo(const TransportAddress& peer, std::span<const std::uint8_t> data) override;
    Status forward(const TransportAddress& peer, std::span<const std::uint8_t> data, turn::Traffic traffic,
                   const TransportAddress& client) override;

private:
    std::shared_ptr<RelayRecord> record_;
    std::uint16_t port_;
};

// Hands out the ports of `script` in order (then 50000, 50001, ...); an
// even port is the next even one of them, the odd ones before it skipped.
class FakeChooser final : public turn::PortChooser {
public:
    FakeChooser() : record_(std::make_shared<RelayRecord>()) {}
    Result<turn::RelayedPort> choose(turn::PortParity parity, turn::Allocation* owner) override;

    IpAddress publicIp = *parseIp("203.0.113.1");
    std::deque<std::uint16_t> script;
    std::optional<std::string> failWith;  // every choice fails with this text
    struct Call {
        turn::PortParity parity;
        bool owned;
    };
    std::vector<Call> calls;
    RelayRecord& relays() { return *record_; }

private:
    std::shared_ptr<RelayRecord> record_;
    std::uint16_t next_ = 50000;
};

// True when every byte of `part` lies within `whole`.
bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole);

// Counts up from 1, so every draw differs; can be made to fail.
class FakeRandom final : public turn::RandomSource {
public:
    Status fill(std::span<std::uint8_t> out) override;
    bool fail = false;

private:
    std::uint8_t next_ = 1;
};

}  // namespace zjo::test
