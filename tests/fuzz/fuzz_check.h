#pragma once
// A fuzz target's own checks: a broken invariant aborts with its line, which libFuzzer saves as a
// crash and the replay test reports as a failure, like any sanitizer's finding.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
