// Linked into the Windows test programs: standard output and error are
// unbuffered from the start, so the first line a test program writes is out
// as soon as main begins, and a program that writes nothing never got there.
#include <cstdio>

namespace {
const bool kUnbuffered = [] {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return true;
}();
}  // namespace
