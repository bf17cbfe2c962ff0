// The invariant check shared by the fuzz targets: a broken invariant aborts,
// which libFuzzer reports as a finding and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kestrelo::fuzz {

inline void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace kestrelo::fuzz
