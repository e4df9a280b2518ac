// The program's command-line arguments and environment as UTF-8, and its
// standard streams as byte streams.
// The arguments come without the program name.
// On Windows main's argv is in the ANSI code page, so the arguments are read
// again from the UTF-16 command line; elsewhere argv is taken as it is.
#pragma once

#include <string>
#include <vector>

namespace zjo::platform {

std::vector<std::string> programArguments(int argc, char** argv);

// An environment variable as UTF-8 (on Windows read as UTF-16); "" when unset.
std::string environmentVariable(const std::string& name);

// Sets an environment variable of this process (empty: removes it), so that
// the C library's getenv sees it too; false when the system refuses.
bool setEnvironmentVariable(const std::string& name, const std::string& value);

// Standard output and error pass UTF-8 bytes through unchanged: on Windows
// no "\n" to "\r\n" translation, and a console shows them as UTF-8 while the
// program runs; its own code page is put back when the program ends.
void setUpStandardStreams();

}  // namespace zjo::platform
