#include "blend/blend_checks.hpp"

#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>

namespace lumaweave {
namespace detail {

void blendAssertFailed(const char* text, const char* file, int line, const char* function) {
  // The C library's wording, so the message reads like a standard assertion.
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, text);
  std::fflush(stderr);
  std::abort();
}

void blendCvAssertFailed(const char* text, const char* file, int line, const char* function) {
  cv::error(cv::Error::StsAssert, text, function, file, line);
  std::abort();  // cv::error always throws
}

}  // namespace detail
}  // namespace lumaweave
