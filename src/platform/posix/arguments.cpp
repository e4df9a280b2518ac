/*
 * Serves arguments and environment variables from the C library; the argument list leaves out the
 * program's own name.
 */
#include <cstdlib>

#include "platform/arguments.hpp"

namespace zjo::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
    if (argc < 1) return {};
    return {argv + 1, argv + argc};
}

std::string environmentVariable(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
}

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    // An empty value removes the variable; environmentVariable gives an empty string either way.
    if (value.empty()) return unsetenv(name.c_str()) == 0;
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

void setUpStandardStreams() {}

}  // namespace zjo::platform
