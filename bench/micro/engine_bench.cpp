// Microbenchmarks of the relay's work per message, without sockets or the
// kernel: decoding and integrity, the credential derivation, authentication
// of a request, and the engine relaying one datagram each way on an
// allocation that is set up the way a client sets it up. Steadier than the
// end-to-end figures on a busy machine; they show where the time goes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/loadgen/turn_client.hpp"
#include "relay/credentials.hpp"
#include "turn/codec/channel_data.hpp"
#include "turn/codec/message.hpp"
#include "turn/engine/auth.hpp"
#include "turn/engine/engine.hpp"
#include "turn/net/pooled_random.hpp"

namespace {

using namespace zjo;
using namespace zjo::turn;
using zjo::bench::Auth;
using zjo::bench::Credentials;

constexpr std::string_view kSecret = "bench shared secret";
constexpr std::string_view kRealm = "zjorvane";
constexpr std::uint16_t kChannel = 0x4000;

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
std::int64_t expiry() { return wallMs() / 1000 + 3600; }

TransactionId tidOf(std::uint8_t n) {
    TransactionId t{};
    t.fill(n);
    return t;
}

TransportAddress at(std::uint8_t d, std::uint16_t port) { return {IpAddress::v4(198, 18, 0, d), port}; }

class Link final : public ClientLink, public std::enable_shared_from_this<Link> {
public:
    Status send(std::span<const std::uint8_t> bytes) override {
        last.assign(bytes.begin(), bytes.end());
        return {};
    }
    Status forward(std::span<const std::uint8_t> frame, Traffic, const TransportAddress&) override {
        benchmark::DoNotOptimize(frame.data());
        ++forwarded;
        return {};
    }
    std::shared_ptr<ClientLink> retain() override { return shared_from_this(); }

    std::vector<std::uint8_t> last;
    std::size_t forwarded = 0;
};

class Relay final : public RelaySocket {
public:
    explicit Relay(std::size_t& sent) : sent_(sent) {}
    Status sendTo(const TransportAddress&, std::span<const std::uint8_t> data) override {
        benchmark::DoNotOptimize(data.data());
        ++sent_;
        return {};
    }

private:
    std::size_t& sent_;
};

class Chooser final : public PortChooser {
public:
    Result<RelayedPort> choose(PortParity, Allocation* owner) override {
        if (owner) last = owner;
        return RelayedPort{std::make_unique<Relay>(sent), at(1, static_cast<std::uint16_t>(20000 + next++))};
    }
    Allocation* last = nullptr;
    std::size_t sent = 0;
    int next = 0;
};

EngineSettings settings() {
    EngineSettings s;
    s.auth.realm = std::string(kRealm);
    for (std::size_t i = 0; i < s.auth.nonceKey.size(); ++i) s.auth.nonceKey[i] = static_cast<std::uint8_t>(i * 7);
    // Errors go to standard error, as the relay's do.
    s.diagnostics = log::Channel::standardError();
    s.auth.check = relay::credentialCheck(std::string(kSecret), s.diagnostics);
    s.permit = [](const TransportAddress&, const IpAddress&) { return true; };
    return s;
}

// An engine with one allocation, a permission and a channel to the peer, made
// by the same requests the load generator sends.
struct SetUp {
    explicit SetUp(EngineSettings st = settings()) : engine(std::move(st), chooser, random) {
        link = std::make_shared<Link>();
        const Now now{wallMs(), 1'000};
        engine.onClient(*link, tuple, bench::allocateRequest(tidOf(1), Auth{}), now);
        const auto challenge = MessageView::parse(link->last);
        if (!challenge) std::abort();
        const auto answer = bench::readAnswer(*challenge, {});
        creds = bench::timeLimited(kSecret, answer.realm, expiry(), "bench");
        nonce = answer.nonce;
        const Auth auth{&creds, nonce};
        engine.onClient(*link, tuple, bench::allocateRequest(tidOf(2), auth), now);
        engine.onClient(*link, tuple, bench::createPermissionRequest(tidOf(3), peer, auth), now);
        engine.onClient(*link, tuple, bench::channelBindRequest(tidOf(4), kChannel, peer, auth), now);
        const auto bound = MessageView::parse(link->last);
        if (!bound || bound->cls() != Class::SuccessResponse || !chooser.last) std::abort();
    }

    Chooser chooser;
    net::PooledRandom random;
    Engine engine;
    std::shared_ptr<Link> link;
    FiveTuple tuple{at(2, 5000), at(1, 3478)};
    TransportAddress peer = at(10, 9000);
    Credentials creds;
    std::string nonce;
};

void BM_ChannelDataToPeer(benchmark::State& state) {
    SetUp s;
    const auto frame = bench::channelDataFrame(kChannel, static_cast<std::size_t>(state.range(0)));
    const Now now{wallMs(), 2'000};
    for (auto _ : state) s.engine.onClient(*s.link, s.tuple, frame.bytes, now);
    if (s.chooser.sent < static_cast<std::size_t>(state.iterations())) state.SkipWithError("data did not reach the peer");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelDataToPeer)->Arg(100)->Arg(1200);

void BM_SendIndicationToPeer(benchmark::State& state) {
    SetUp s;
    const auto frame = bench::sendIndicationFrame(tidOf(9), s.peer, static_cast<std::size_t>(state.range(0)));
    const Now now{wallMs(), 2'000};
    for (auto _ : state) s.engine.onClient(*s.link, s.tuple, frame.bytes, now);
    if (s.chooser.sent < static_cast<std::size_t>(state.iterations())) state.SkipWithError("data did not reach the peer");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendIndicationToPeer)->Arg(100)->Arg(1200);

void BM_PeerToChannelData(benchmark::State& state) {
    SetUp s;
    const auto length = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buffer(Engine::kPeerHeadroom + length + Engine::kPeerTailroom, 0x5a);
    for (auto _ : state) s.engine.onPeer(*s.chooser.last, s.peer, buffer, length);
    if (s.link->forwarded < static_cast<std::size_t>(state.iterations())) state.SkipWithError("data did not reach the client");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerToChannelData)->Arg(100)->Arg(1200);

// Permissions ending one after another on one allocation that holds n of
// them: each iteration moves the clock to the next expiry, lets the engine
// remove what expired, and installs that permission again (one
// CreatePermission), so n stays the same. The cost of an expiry should not
// grow with n.
void BM_PermissionExpiry(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    EngineSettings st = settings();
    st.maxPermissions = n + 1;
    SetUp s(std::move(st));
    const Auth auth{&s.creds, s.nonce};
    std::vector<std::vector<std::uint8_t>> permit;
    for (std::size_t i = 0; i < n; ++i)
        permit.push_back(bench::createPermissionRequest(
            tidOf(7), {IpAddress::v4(static_cast<std::uint32_t>(0x0A000000 + i)), 9000}, auth));
    const auto refresh = bench::refreshRequest(tidOf(8), 3599, auth);
    Now now{wallMs(), 2'000};
    s.engine.onClient(*s.link, s.tuple, refresh, now);
    for (const auto& r : permit) {
        s.engine.onClient(*s.link, s.tuple, r, now);
        ++now.monoMs;
    }
    // The set-up's own permission goes first.
    now.monoMs = *s.engine.nextDeadline();
    s.engine.expire(now);
    std::size_t next = 0, iterations = 0;
    for (auto _ : state) {
        now.monoMs = *s.engine.nextDeadline();
        s.engine.expire(now);
        s.engine.onClient(*s.link, s.tuple, permit[next], now);
        next = (next + 1) % n;
        // The clock runs 300 s per n iterations; the allocation must outlive it.
        if (++iterations % 1000 == 0) s.engine.onClient(*s.link, s.tuple, refresh, now);
    }
    const Allocation* a = s.engine.find(s.tuple);
    if (a == nullptr || a->permissionCount() != n) state.SkipWithError("permissions not kept at n");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PermissionExpiry)->Arg(1000)->Arg(10000)->Arg(100000);

// What the status page costs a loop: one snapshot of an engine holding n
// allocations, the busiest 100 copied. A loop takes one at most once a second.
void BM_Snapshot(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    EngineSettings st = settings();
    st.answersPerSecond = 0;  // every client is challenged once, from a few addresses
    SetUp s(std::move(st));
    const Now now{wallMs(), 2'000};
    for (std::size_t i = 1; i < n; ++i) {
        const FiveTuple t{{IpAddress::v4(static_cast<std::uint32_t>(0xC6120000 + i / 50000)),
                           static_cast<std::uint16_t>(10000 + i % 50000)},
                          s.tuple.server};
        s.engine.onClient(*s.link, t, bench::allocateRequest(tidOf(1), Auth{}), now);
        const auto challenge = MessageView::parse(s.link->last);
        if (!challenge) std::abort();
        const std::string nonce = bench::readAnswer(*challenge, {}).nonce;
        s.engine.onClient(*s.link, t, bench::allocateRequest(tidOf(2), Auth{&s.creds, nonce}), now);
    }
    if (s.engine.allocationCount() != n) state.SkipWithError("allocations not made");
    for (auto _ : state) benchmark::DoNotOptimize(s.engine.snapshot(100, now.monoMs));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Snapshot)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// An Allocate signed with credentials of `secret`, authenticated again and again.
void authenticateAllocate(benchmark::State& state, const EngineSettings& st, std::string_view secret) {
    const NonceScope client{ClientTransport::Udp, at(2, 5000)};
    const std::string nonce = issueNonce(st.auth.nonceKey, wallMs(), client);
    const Credentials creds = bench::timeLimited(secret, kRealm, expiry(), "bench");
    const auto request = bench::allocateRequest(tidOf(5), Auth{&creds, nonce});
    const auto view = MessageView::parse(request);
    for (auto _ : state) {
        auto outcome = authenticate(*view, st.auth, client, wallMs());
        if (!outcome.carryOut) state.SkipWithError("refused");
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations());
}

// What every authenticated request costs the relay: nonce, credential check,
// key and MESSAGE-INTEGRITY.
void BM_AuthenticateAllocate(benchmark::State& state) { authenticateAllocate(state, settings(), kSecret); }
BENCHMARK(BM_AuthenticateAllocate);

// The same with a previous secret beside the secret: a computer on the
// secret (0) pays nothing more; one still on the previous secret (1) pays a
// second key and integrity check.
void BM_AuthenticateWithPreviousSecret(benchmark::State& state) {
    constexpr std::string_view kPrevious = "bench previous secret";
    EngineSettings st = settings();
    st.auth.previous = relay::previousSecretCheck(std::string(kPrevious));
    authenticateAllocate(state, st, state.range(0) == 0 ? kSecret : kPrevious);
}
BENCHMARK(BM_AuthenticateWithPreviousSecret)->Arg(0)->Arg(1);

void BM_ParseRequest(benchmark::State& state) {
    const Credentials creds = bench::timeLimited(kSecret, kRealm, expiry(), "bench");
    const auto request = bench::allocateRequest(tidOf(6), Auth{&creds, std::string(80, 'a')});
    for (auto _ : state) {
        auto view = MessageView::parse(request);
        benchmark::DoNotOptimize(view->find(Attr::MessageIntegrity));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRequest);

void BM_ParseChannelData(benchmark::State& state) {
    const auto frame = bench::channelDataFrame(kChannel, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parseChannelData(frame.bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseChannelData)->Arg(100)->Arg(1200);

// The client side of the handshake: password and key from the secret.
void BM_TimeLimitedCredentials(benchmark::State& state) {
    const std::int64_t e = expiry();
    for (auto _ : state) benchmark::DoNotOptimize(bench::timeLimited(kSecret, kRealm, e, "bench"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeLimitedCredentials);

}  // namespace

BENCHMARK_MAIN();
