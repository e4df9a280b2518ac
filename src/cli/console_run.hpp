// The relay run in a console: options, start, then running until the first
// interrupt or terminate notification.
#pragma once

#include <span>
#include <string>

namespace zjo::cli {

// Reads the options from arguments, starts the relay and keeps it running
// until interrupted; returns the exit status (0 after a normal stop, 2 when
// no secret was given). A failed start ends the process with a fatal line.
int consoleRun(std::span<const std::string> arguments);

}  // namespace zjo::cli
