/*
 * Takes the relay from parsed options to shutdown: it starts the server, blocks until a console
 * event arrives, then closes the server. A failure to start or to catch events goes to log::fatal.
 */
#include "cli/console_run.hpp"

#include <cstdio>
#include <utility>

#include "cli/manager_notices.hpp"
#include "common/log.hpp"
#include "config/options.hpp"
#include "platform/console_events.hpp"
#include "relay/relay.hpp"

namespace zjo::cli {

int consoleRun(std::span<const std::string> arguments) {
    const config::opts o = config::parse(arguments);
    if (o.secret.empty()) {
        std::fputs("usage: zjorvane-relay -secret SECRET [-public-ip IP]\n", stderr);
        return 2;
    }
    relay::Config config = o.config();
    if (!relay::OpenLogFile(o.env)) config.Env.logFile.clear();
    auto server = relay::Start(std::move(config));
    if (!server) log::fatal(server.error().text);
    // Caught only from here on: before the relay runs, an interrupt simply
    // ends the process.
    if (auto caught = platform::notifyConsoleEvents(); !caught) {
        (void)server->Close();
        log::fatal(caught.error().text);
    }
    {
        // The block ends the notices before Close, so the watchdog thread is joined and no longer
        // calls Health on the server.
        const ManagerNotices notices(*server);
        (void)platform::waitConsoleEvent();
    }
    (void)server->Close();
    return 0;
}

}  // namespace zjo::cli
