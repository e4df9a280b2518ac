// The program's entry: a start by the service manager, a command word
// (install, uninstall), or the relay run in the console.
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/console_run.hpp"
#include "common/log.hpp"
#include "config/options.hpp"
#include "platform/arguments.hpp"
#include "service/entry.hpp"

using namespace zjo;

int main(int argc, char** argv) {
    platform::setUpStandardStreams();
    const std::vector<std::string> arguments = platform::programArguments(argc, argv);
    const std::span<const std::string> all(arguments);

    // Nothing of the command line is looked at before this test.
    if (service::isService()) return service::serviceStart(all);
    if (cli::hasCommandWord(all)) {
        // The options come first, so a bad one or -h ends the process
        // whatever the word.
        const config::opts o = config::parse(all.subspan(1));
        const cli::Commands commands{service::install, service::uninstall};
        if (auto done = cli::runCommand(arguments[0], o, commands); !done) log::fatal(done.error().text);
        return 0;
    }
    return cli::consoleRun(all);
}
