// What the program's entry needs from the service host: the test for a start
// by the service manager, the service-start branch and the two commands.
#pragma once

#include <span>
#include <string>

#include "common/error.hpp"
#include "config/options.hpp"

namespace zjo::service {

// True when the service manager started this process; false wherever there
// is no service manager.
bool isService();

// The service-start branch: reads the options (a bad one goes to the event
// log too), fills in the stored secret where they give none, runs the service
// and returns the exit status when it has stopped.
int serviceStart(std::span<const std::string> arguments);

// The two commands; on a system without the service manager they fail with
// an error saying so.
Status install(const config::opts& o);
Status uninstall();

}  // namespace zjo::service
