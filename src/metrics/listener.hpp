// The operator's HTTP listener: /metrics, the status page and its history,
// on an event loop and thread of its own, apart from the relay's loops. It
// holds at most kMaxConnections at once (more are closed as they come),
// serves one request per connection and gives each connection kDeadline to
// send its request and take the answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "metrics/exposition.hpp"

namespace zjo::metrics {

class Listener {
public:
    static constexpr std::size_t kMaxConnections = 16;
    static constexpr std::chrono::seconds kDeadline{10};
    static constexpr int kHistoryInterval = 10;   // seconds between points of the chart
    static constexpr std::size_t kHistoryPoints = 61;  // ten minutes

    // Settings of the listening socket before it binds (the system's restart rule).
    using Prepare = std::function<void(asio::ip::tcp::acceptor&)>;

    // Listens on "ADDRESS:PORT" (an IPv4 address, or an IPv6 one in brackets).
    [[nodiscard]] static Result<std::unique_ptr<Listener>> Start(std::string_view address, Collect collect,
                                                                 const Prepare& prepare = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Closes the listening socket and every connection, and joins the thread. Idempotent.
    void Close();

    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zjo::metrics
