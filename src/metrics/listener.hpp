// The operator's HTTP listener: /metrics, the status page, its history,
// /allocations and /health, on an event loop and thread of its own, apart
// from the relay's loops. It holds a bounded number of connections at once
// (at the limit, a new one takes the place of the one that has waited
// longest for its request; with every one answering, it is closed), serves
// one request per connection and gives each connection a deadline to send
// its request and take the answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "metrics/exposition.hpp"
#include "metrics/router.hpp"

namespace zjo::metrics {

// Whether Start could listen on this address, without opening anything:
// "metrics address <address>: <why>" when not.
Status CheckAddress(std::string_view address);

struct ListenerLimits {
    std::size_t connections = 16;
    std::chrono::milliseconds deadline{10'000};  // to send the request and take the answer
};

class Listener {
public:
    using Limits = ListenerLimits;
    static constexpr int kHistoryInterval = 10;   // seconds between points of the chart
    static constexpr std::size_t kHistoryPoints = 61;  // ten minutes

    // Settings of the listening socket before it binds (the system's restart rule).
    using Prepare = std::function<void(asio::ip::tcp::acceptor&)>;
    // Without it /health is not served.
    using Health = metrics::Health;

    // Listens on "ADDRESS:PORT" (an IPv4 address, or an IPv6 one in brackets).
    [[nodiscard]] static Result<std::unique_ptr<Listener>> Start(std::string_view address, Collect collect,
                                                                 const Prepare& prepare = {}, Limits limits = {},
                                                                 Health health = {});
    // The same, with the allocations and the settings for the page and /allocations.
    [[nodiscard]] static Result<std::unique_ptr<Listener>> Start(std::string_view address, Sources sources,
                                                                 const Prepare& prepare = {}, Limits limits = {},
                                                                 Health health = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Closes the listening socket and every connection, and joins the thread. Idempotent.
    void Close();
    // The port it listens on (the one chosen, for port 0).
    unsigned short port() const;

    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zjo::metrics
