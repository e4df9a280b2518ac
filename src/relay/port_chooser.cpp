#include "relay/port_chooser.hpp"

#include "turn/net/listen.hpp"

namespace zjo::relay {
namespace {

// The operator's log shows this text after a 508 for want of a free port.
constexpr std::string_view kNoFreePort = "turn: max retries exceeded";

}  // namespace

portChooser::portChooser(IpAddress relayedAddress, std::uint16_t firstPort, std::uint16_t lastPort, std::uint64_t seed)
    : relayedAddress_(relayedAddress), firstPort_(firstPort), lastPort_(lastPort), random_(seed) {}

std::uint32_t portChooser::draw(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    // Both ends are included, so count must be at least 1 or count - 1 would wrap.
    std::uniform_int_distribution<std::uint32_t> d(0, count - 1);
    return d(random_);
}

Result<turn::net::BoundSocket> portChooser::operator()(asio::io_context& io, turn::PortParity parity) {
    // The candidates: first, first + step, ... up to the last port.
    const std::uint32_t step = parity == turn::PortParity::Even ? 2 : 1;
    const std::uint32_t first = step == 2 ? (firstPort_ + 1u) & ~1u : firstPort_;
    if (first > lastPort_) return fail(std::string(kNoFreePort));
    const std::uint32_t count = (lastPort_ - first) / step + 1;

    ZJO_TRY_ASSIGN(auto binder, turn::net::RelayedBinder::open(io, relayedAddress_));
    const auto bound = [&](std::uint32_t index) {
        return binder.tryPort(static_cast<std::uint16_t>(first + index * step));
    };
    const auto done = [&] { return binder.take(); };
    for (int i = 0; i < kTries; ++i) {
        if (bound(draw(count))) return done();
    }
    // The draws missed: a range that is nearly full still holds free ports.
    const std::uint32_t start = draw(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bound((start + i) % count)) return done();
    }
    return fail(std::string(kNoFreePort));
}

}  // namespace zjo::relay
