#include "turn/net/internal/entrance.hpp"

#include <chrono>

#include "turn/net/clock.hpp"
#include "turn/net/internal/relay_socket.hpp"
#include "turn/net/sys/socket_options.hpp"

namespace zjo::turn::net {

Entrance::Entrance(Loop& loop, const EngineSettings& settings, PortChooserFn chooser)
    : loop_(loop),
      chooser_(std::move(chooser)),
      engine_(settings, *this, random_),
      timer_(loop.io()) {
    if (settings.diagnostics) loop_.reportTo(settings.diagnostics);
}

Entrance::~Entrance() = default;

Result<RelayedPort> Entrance::choose(PortParity parity, Allocation* owner) {
    ZJO_TRY_ASSIGN(auto bound, chooser_(loop_.io(), parity));
    sys::ignoreUdpResets(bound.socket);
    ZJO_TRY_ASSIGN(auto socket, openRelaySocket(*this, std::move(bound.socket), owner));
    return RelayedPort{std::move(socket), bound.relayed};
}

void Entrance::rearm() {
    const auto next = engine_.nextDeadline();
    if (stopped_ || !next || (armedFor_ && *armedFor_ <= *next)) return;
    armedFor_ = next;
    const auto delay = std::chrono::milliseconds(*next - clockNow().monoMs);
    timer_.expires_after(delay.count() > 0 ? delay : std::chrono::milliseconds(0));
    timer_.async_wait([this](const asio::error_code& ec) {
        // Aborted by the stop (or by a re-arm for an earlier deadline); a wait
        // that fell due just before the stop was queued all the same, hence stopped_.
        if (ec == asio::error::operation_aborted || stopped_) return;
        armedFor_.reset();
        engine_.expire(clockNow());
        rearm();
    });
}

void Entrance::stopEngine() {
    stopped_ = true;
    timer_.cancel();
    engine_.closeAll(clockNow());
    loop_.flush();
}

}  // namespace zjo::turn::net
