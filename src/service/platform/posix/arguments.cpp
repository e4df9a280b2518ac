/*
 * Copies argv from element 1 on; argc 0 would invert that range.
 */
#include "service/platform/arguments.hpp"

namespace zjo::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
    if (argc < 1) return {};
    return {argv + 1, argv + argc};
}

}  // namespace zjo::platform
