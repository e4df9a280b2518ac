/*
 * Tells a command word from console options and hands the word to its callback, or returns an
 * error.
 */
#include "cli/command.hpp"

#include "common/quote.hpp"

namespace zjo::cli {

bool hasCommandWord(std::span<const std::string> arguments) {
    return !arguments.empty() && (arguments[0].empty() || arguments[0][0] != '-');
}

Status runCommand(std::string_view word, const config::opts& o, const Commands& commands) {
    if (word == "install") {
        // Only install needs the secret; uninstall ignores the options.
        if (o.secret.empty()) return fail("-secret is required");
        return commands.install(o);
    }
    if (word == "uninstall") return commands.uninstall();
    return fail("unknown command " + quote(word) + " (use install or uninstall)");
}

}  // namespace zjo::cli
