// A check that holds in every build type (assert is gone under NDEBUG):
// a harness that finds a broken property aborts, and libFuzzer keeps the
// input.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzzFail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzzFail(#cond, __FILE__, __LINE__))
