// The base of the UDP and TCP entrances: a loop's engine, its expiry timer
// and the port chooser it allocates through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "common/address.hpp"
#include "common/error.hpp"
#include "turn/engine/engine.hpp"
#include "turn/net/bound_socket.hpp"
#include "turn/net/loop.hpp"
#include "turn/net/pooled_random.hpp"

namespace zjo::turn::net {

// What the UDP and TCP entrances share: the engine with its timer and the
// port chooser. An entrance lives until its loop has stopped, since handlers
// in the loop's queue name it; once stopped it ignores them.
class Entrance : private PortChooser {
public:
    Entrance(Loop& loop, const EngineSettings& settings, PortChooserFn chooser);
    virtual ~Entrance();
    Entrance(const Entrance&) = delete;
    Entrance& operator=(const Entrance&) = delete;

    Engine& engine() { return engine_; }
    Loop& loop() { return loop_; }
    // After any change to the engine's state: the timer follows its next deadline.
    void rearm();

protected:
    // Ends the timer and every allocation.
    void stopEngine();
    bool stopped() const { return stopped_; }

private:
    Result<RelayedPort> choose(PortParity parity, Allocation* owner) override;

    Loop& loop_;
    PortChooserFn chooser_;
    PooledRandom random_;
    Engine engine_;
    asio::steady_timer timer_;
    std::optional<std::int64_t> armedFor_;
    bool stopped_ = false;
};

}  // namespace zjo::turn::net
