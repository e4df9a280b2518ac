// An invariant that must hold for every input; a failure aborts, which both
// libFuzzer and the replay main report.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ZJO_FUZZ_CHECK(cond)                                                                  \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);     \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)
