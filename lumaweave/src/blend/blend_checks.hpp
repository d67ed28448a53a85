// Internal: the blenders' two kinds of checks. Programming errors in the call order end the
// process with the failed expression, in release builds too; checks of per-call input raise an
// OpenCV assertion (cv::Error::StsAssert) and leave the blender as it was.
#pragma once

namespace lumaweave {
namespace detail {

[[noreturn]] void blendAssertFailed(const char* text, const char* file, int line, const char* function);
[[noreturn]] void blendCvAssertFailed(const char* text, const char* file, int line, const char* function);

}  // namespace detail
}  // namespace lumaweave

// The text is given apart from the condition so that it reads as designed even where the code
// needs casts to compare without sign warnings.
#define LW_BLEND_ABORT_UNLESS(cond, text) \
  ((cond) ? void(0) : ::lumaweave::detail::blendAssertFailed(text, __FILE__, __LINE__, __func__))
#define LW_BLEND_THROW_UNLESS(cond, text) \
  ((cond) ? void(0) : ::lumaweave::detail::blendCvAssertFailed(text, __FILE__, __LINE__, __func__))
