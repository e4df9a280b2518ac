#include "service/service_host.hpp"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "common/log_channel.hpp"
#include "service/secret.hpp"

namespace zjo::service {

using platform::kAcceptStopShutdown;
using platform::kControlInterrogate;
using platform::kControlShutdown;
using platform::kControlStop;
using platform::kErrorExceptionInService;
using platform::kErrorServiceSpecificError;
using platform::kRunning;
using platform::kServiceWin32OwnProcess;
using platform::kStartPending;
using platform::kStopPending;
using platform::kStopped;

RelayStarter relayStarter() {
    return [](relay::Config config) -> Result<RelayCloser> {
        ZJO_TRY_ASSIGN(auto server, relay::Start(std::move(config)));
        auto owned = std::make_shared<relay::Server>(std::move(server));
        return RelayCloser([owned] { return owned->Close(); }, [owned] { return owned->QuietMs(); });
    };
}

namespace {

// While it lives, a thread looks at the relay's loops every watch.every; a
// loop quiet for longer than watch.hungAfterMs writes one line and ends the
// process.
class Watcher {
public:
    Watcher(const LoopWatch& watch, std::function<std::int64_t()> quietMs) {
        if (!quietMs) return;
        thread_ = std::thread([this, watch, quietMs = std::move(quietMs)] {
            std::unique_lock lock(mutex_);
            while (!wake_.wait_for(lock, watch.every, [&] { return stopping_; })) {
                const std::int64_t quiet = quietMs();
                if (quiet <= watch.hungAfterMs) continue;
                log::print("relay: an event loop has not turned for " + std::to_string(quiet / 1000) +
                           " s; the service ends so that the service manager starts it again");
                // The log file has its copy before the process goes.
                (void)log::Channel::standardError()->flush();
                watch.end(1);
                return;
            }
        });
    }
    ~Watcher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

ExitPair handler::Execute(const std::vector<std::string>&, RequestQueue& requests, StatusQueue& statuses) {
    statuses.put({kStartPending, 0, 0, 0});
    // The service's standard error goes nowhere: its file is where its
    // diagnostic lines and records can be read.
    relay::Config config = o.config();
    if (!relay::OpenLogFile(o.env)) config.Env.logFile.clear();
    auto closer = start(std::move(config));
    if (!closer) {
        log::print("relay: " + closer.error().text);
        return {true, 1};
    }
    statuses.put({kRunning, kAcceptStopShutdown, 0, 0});
    auto watcher = std::make_unique<Watcher>(watch, closer->quietMs);
    for (;;) {
        const ControlRequest r = requests.take();
        switch (r.code) {
            case kControlStop:
            case kControlShutdown:
                statuses.put({kStopPending, 0, 0, 0});
                watcher.reset();
                (void)(*closer)();
                return {false, 0};
            case kControlInterrogate:
                statuses.put(r.currentStatus);
                break;
            default:
                break;
        }
    }
}

platform::ServiceStatus translate(const StatusReport& report, const ExitPair& exit) {
    platform::ServiceStatus s;
    s.serviceType = kServiceWin32OwnProcess;
    s.currentState = report.state;
    s.controlsAccepted = report.accepts & 0x1FF;
    if (exit.exitCode != 0) {
        s.win32ExitCode = exit.serviceSpecific ? kErrorServiceSpecificError : exit.exitCode;
        s.serviceSpecificExitCode = exit.serviceSpecific ? exit.exitCode : 0;
    }
    s.checkPoint = report.checkPoint;
    s.waitHint = report.waitHint;
    return s;
}

namespace {

// The meeting place of the control handler, the dispatcher loop and the
// handler's thread: the request, status and exit queues, none with a buffer,
// under one lock so that the loop can wait for whichever comes first. Once
// the loop has ended, nothing on the handler's side completes any more.
class Exchange final : public RequestQueue, public StatusQueue {
public:
    // Control handler: hands a control to the loop and waits until the loop
    // has taken it. After the loop has ended it returns at once.
    void deliverControl(const ControlRequest& c) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !control_ || ended_; });
        if (ended_) return;
        control_ = c;
        const std::uint64_t mine = ++controlsOffered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return controlsTaken_ >= mine || ended_; });
    }

    // Handler's side.
    ControlRequest take() override {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return offered_.has_value() && !ended_; });
        ControlRequest r = *offered_;
        r.currentStatus = current_;
        offered_.reset();
        cv_.notify_all();
        return r;
    }
    void put(const StatusReport& report) override { handOver(status_, report); }
    void finish(const ExitPair& exit) { handOver(exit_, exit); }

    // The dispatcher loop, on the service main thread.
    ExitPair loop(platform::WindowsApi& api, platform::RawHandle statusHandle) {
        ExitPair exit{true, 0};
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return status_ || exit_ || (control_ && !offered_); });
            if (exit_) {
                exit = *exit_;
                exit_.reset();
                ++taken_;
                finished_ = true;
                break;
            }
            if (status_) {
                const StatusReport report = *status_;
                status_.reset();
                ++taken_;
                cv_.notify_all();
                lock.unlock();
                auto set = api.setServiceStatus(statusHandle, translate(report, exit));
                lock.lock();
                if (!set) {
                    const int code = set.error().code.value();
                    exit.exitCode = code != 0 ? static_cast<std::uint32_t>(code) : kErrorExceptionInService;
                    break;
                }
                current_ = report;
                continue;
            }
            // A control, taken only while no request waits for the handler.
            offered_ = *control_;
            control_.reset();
            ++controlsTaken_;
            cv_.notify_all();
        }
        ended_ = true;
        cv_.notify_all();
        return exit;
    }

    // After the loop: whether it ended on the handler's exit, so that the
    // handler's thread has nothing left to wait for.
    bool finished() {
        std::lock_guard lock(m_);
        return finished_;
    }

private:
    template <class T>
    void handOver(std::optional<T>& slot, const T& value) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !slot || ended_; });
        if (ended_) {
            // Nobody will ever take it: the service is over.
            cv_.wait(lock, [] { return false; });
        }
        slot = value;
        const std::uint64_t mine = ++given_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return taken_ >= mine || ended_; });
        if (taken_ < mine) cv_.wait(lock, [] { return false; });
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::optional<ControlRequest> control_;  // from the control handler, not yet taken by the loop
    std::optional<ControlRequest> offered_;  // offered to the handler, not yet taken by it
    std::optional<StatusReport> status_;
    std::optional<ExitPair> exit_;
    StatusReport current_{kStopped, 0, 0, 0};
    std::uint64_t controlsOffered_ = 0, controlsTaken_ = 0;
    std::uint64_t given_ = 0, taken_ = 0;
    bool ended_ = false;
    bool finished_ = false;
};

}  // namespace

Status runDispatcher(platform::WindowsApi& api, std::string_view name, Executor execute) {
    const std::string serviceName(name);
    return api.startServiceCtrlDispatcher(name, [&api, serviceName, execute](std::vector<std::string> arguments) {
        auto exchange = std::make_shared<Exchange>();
        auto statusHandle = api.registerServiceCtrlHandler(
            serviceName, [exchange](std::uint32_t control, std::uint32_t eventType, std::uintptr_t eventData) {
                exchange->deliverControl({control, eventType, eventData, {}, 0});
                return std::uint32_t{0};  // NO_ERROR, whatever the control
            });
        if (!statusHandle) return;

        // The handler's thread. Once the loop has taken its exit, the thread
        // only returns and lets go of what it holds (the handler, its relay
        // starter and whatever that refers to): it is waited for, so that
        // nothing of it runs after this call, nor while the process ends.
        // When the loop ends on a failed report instead, the thread may wait
        // for ever; it is left behind, and the process ends all the same.
        std::thread worker([exchange, execute, arguments = std::move(arguments)] {
            exchange->finish(execute(arguments, *exchange, *exchange));
        });
        const ExitPair exit = exchange->loop(api, *statusHandle);
        if (exchange->finished())
            worker.join();
        else
            worker.detach();
        (void)api.setServiceStatus(*statusHandle, translate({kStopped, 0, 0, 0}, exit));
    });
}

Result<std::size_t> evWriter::Write(std::string_view bytes) const {
    (void)api->reportEvent(eventSource, {platform::kEventLogInformationType, 0, 1, std::string(bytes)});
    return bytes.size();
}

void runService(platform::WindowsApi& api, const config::opts& o, RelayStarter start, LoopWatch watch) {
    auto source = api.registerEventSource(kServiceName);
    if (!source) {
        log::setSink({});
    } else {
        // Open until the process ends: DeregisterEventSource is never called.
        const evWriter w{&api, source->release()};
        log::setSink([w](std::string_view line) { (void)w.Write(line); });
    }
    // Shared with the handler's thread, which outlives this call only when
    // it is left waiting after a failed report.
    auto h = std::make_shared<handler>(handler{o, std::move(start), std::move(watch)});
    (void)runDispatcher(api, kServiceName,
                        [h](const std::vector<std::string>& args, RequestQueue& requests, StatusQueue& statuses) {
                            return h->Execute(args, requests, statuses);
                        });
}

int serviceStartFrom(platform::WindowsApi& api, std::span<const std::string> arguments, const config::EnvLookup& env,
                     const config::IpGuess& guess, RelayStarter start) {
    auto o = config::parseArgs(arguments, env, guess);
    if (!o) {
        const std::string& output = o.error().output;
        if (o.error().status != 0) {
            // The message is the first line; the usage text follows it.
            const std::string message = output.substr(0, output.find('\n'));
            if (auto source = api.registerEventSource(kServiceName)) {
                // One line shaped as the program log's, to the event log only.
                const evWriter w{&api, source->get()};
                log::Channel line([w](std::string_view l) { (void)w.Write(l); }, log::Level::Error, "",
                                  log::Delivery::Direct);
                line.error("service command line: " + message);
            }
        }
        std::fwrite(output.data(), 1, output.size(), stderr);
        std::fflush(stderr);
        return o.error().status;
    }
    serviceStart(api, std::move(*o), std::move(start));
    return 0;
}

void serviceStart(platform::WindowsApi& api, config::opts o, RelayStarter start) {
    if (o.secret.empty()) {
        if (auto stored = api.readSecret(secretPlace(kServiceName)); stored) o.secret = std::move(*stored);
    }
    if (o.env.previousSecret.empty()) {
        if (auto stored = api.readSecret(previousSecretPlace(kServiceName)); stored)
            o.env.previousSecret = std::move(*stored);
    }
    runService(api, o, std::move(start));
}

}  // namespace zjo::service
