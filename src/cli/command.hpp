// The choice of the command that the first argument names, and the
// one-line usage of the console run.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/options.hpp"

namespace zjo::cli {

// The first argument is a command word when it is empty or does not begin
// with "-"; otherwise the program runs in the console.
bool hasCommandWord(std::span<const std::string> arguments);

// The two commands as the service host carries them out.
struct Commands {
    std::function<Status(const config::opts&)> install;
    std::function<Status()> uninstall;
};

// Runs the command that word names, with the options read after it. The
// error's text is the fatal line the program ends with.
Status runCommand(std::string_view word, const config::opts& o, const Commands& commands);

}  // namespace zjo::cli
