// What the program's entry needs from the service host: the test for a start
// by the service manager, the service-start branch and the two commands.
#pragma once

#include "cli/options.hpp"
#include "common/error.hpp"

namespace zjo::service {

// True when the service manager started this process; false wherever there
// is no service manager.
bool isService();

// The service-start branch, after the options were read: fills in the stored
// secret where the options give none, runs the service and returns when it
// has stopped.
void serviceStart(cli::opts o);

// The two commands; on a system without the service manager they fail with
// an error saying so.
Status install(const cli::opts& o);
Status uninstall();

}  // namespace zjo::service
