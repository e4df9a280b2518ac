// The program's command-line arguments as UTF-8, without the program name.
// On Windows main's argv is in the ANSI code page, so the arguments are read
// again from the UTF-16 command line; elsewhere argv is taken as it is.
#pragma once

#include <string>
#include <vector>

namespace zjo::platform {

std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace zjo::platform
