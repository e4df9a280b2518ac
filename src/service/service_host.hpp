// Service mode as portable logic: the handler's status sequence, the
// translation of its reports for the service manager, the dispatcher that
// joins the two over queues without buffering, and the event-log writer.
// Windows itself is reached only through platform::WindowsApi.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/options.hpp"
#include "platform/windows_api.hpp"
#include "relay/relay.hpp"

namespace zjo::service {

// The one name of the service, its dispatcher entry and its event source.
inline constexpr std::string_view kServiceName = "ZJOrvaneRelay";

// What the handler tells the service manager.
struct StatusReport {
    std::uint32_t state = 0;
    std::uint32_t accepts = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// One control from the service manager, with the status the dispatcher had
// last reported with success when the handler took it.
struct ControlRequest {
    std::uint32_t code = 0;
    std::uint32_t eventType = 0;
    std::uintptr_t eventData = 0;
    StatusReport currentStatus{platform::kStopped, 0, 0, 0};
    std::uintptr_t context = 0;
};

struct ExitPair {
    bool serviceSpecific = false;
    std::uint32_t exitCode = 0;
    friend bool operator==(const ExitPair&, const ExitPair&) = default;
};

// The handler's two queues. Each call returns once the other side has taken
// the value.
class RequestQueue {
public:
    virtual ~RequestQueue() = default;
    virtual ControlRequest take() = 0;
};
class StatusQueue {
public:
    virtual ~StatusQueue() = default;
    virtual void put(const StatusReport& report) = 0;
};

// How the handler starts the relay and how it stops it again; by default
// relay::Start and Server::Close, with Server::QuietMs.
struct RelayCloser {
    RelayCloser(std::function<Status()> c, std::function<std::int64_t()> q = {})
        : close(std::move(c)), quietMs(std::move(q)) {}
    Status operator()() const { return close(); }

    std::function<Status()> close;
    // How long the quietest event loop has not turned; empty: not watched.
    std::function<std::int64_t()> quietMs;
};
using RelayStarter = std::function<Result<RelayCloser>(relay::Config config)>;
RelayStarter relayStarter();

// An event loop that has not turned for a minute is taken as hung: no
// legitimate pause of a loop (a slow system call, a machine under load, a
// debugger aside) comes near it, and the service manager's restart (five
// seconds after) brings the relay back long before anyone would have
// noticed by hand. No systemd watches a Windows service; this does.
inline constexpr std::int64_t kHungLoopMs = 60'000;

// How the handler watches the relay's loops while it runs.
struct LoopWatch {
    std::int64_t hungAfterMs = kHungLoopMs;
    std::chrono::milliseconds every{1'000};
    // Ends the process with this status, without a stopped report: the
    // service manager sees the service fail and runs its restart action.
    std::function<void(int status)> end = [](int status) { std::_Exit(status); };
};

// The service handler.
struct handler {
    config::opts o;
    RelayStarter start = relayStarter();
    LoopWatch watch = {};

    ExitPair Execute(const std::vector<std::string>& args, RequestQueue& requests, StatusQueue& statuses);
};

// The SERVICE_STATUS that SetServiceStatus receives for a report, given the
// current exit pair.
platform::ServiceStatus translate(const StatusReport& report, const ExitPair& exit);

// What runs on the handler's thread: Execute, or a stand-in in tests.
using Executor =
    std::function<ExitPair(const std::vector<std::string>& args, RequestQueue& requests, StatusQueue& statuses)>;

// StartServiceCtrlDispatcherW with one service whose main function joins the
// service manager to the executor; returns when the service has stopped, or
// the connection's error.
Status runDispatcher(platform::WindowsApi& api, std::string_view name, Executor execute);

// The event-log writer: each Write becomes one information event, ID 1.
struct evWriter {
    platform::WindowsApi* api = nullptr;
    platform::RawHandle eventSource = 0;  // from registerEventSource

    // Always the length of the bytes and no error; a line that cannot be
    // written is lost.
    Result<std::size_t> Write(std::string_view bytes) const;
};

// Opens the event source, sends the log there (or nowhere), runs the
// dispatcher with a handler over the options and returns when it stops.
void runService(platform::WindowsApi& api, const config::opts& o, RelayStarter start = relayStarter(),
                LoopWatch watch = {});

// The service-start branch: the stored secret fills an empty secret, then
// runService.
void serviceStart(platform::WindowsApi& api, config::opts o, RelayStarter start = relayStarter());

// The service-start branch from the command line: the options are read
// first; a bad one is written to the event log (nothing else would tell why
// the service did not start) and gives parse's exit status, with its text
// on standard error as well. Otherwise serviceStart, and 0.
int serviceStartFrom(platform::WindowsApi& api, std::span<const std::string> arguments, const config::EnvLookup& env,
                     const config::IpGuess& guess, RelayStarter start = relayStarter());

}  // namespace zjo::service
