// Internal: a check for programming errors that ends the process with the failed condition's
// text on standard error, in every build type (unlike assert, which NDEBUG removes).
#pragma once

#include <cstdio>
#include <cstdlib>

#define LW_FATAL_CHECK(cond, text)                                                                     \
  do {                                                                                                 \
    if (!(cond)) {                                                                                     \
      std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, text); \
      std::fflush(stderr);                                                                             \
      std::abort();                                                                                    \
    }                                                                                                  \
  } while (0)
