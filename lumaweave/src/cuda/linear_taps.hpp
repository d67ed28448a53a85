// Internal: the taps of a linear resize along one axis (left/top source index and the fraction
// towards the next), worked out on the host as OpenCV's CPU resize works them out. Shared by
// resize and by the frame path's remap, which stretches small gain maps the same way.
#pragma once

#include <opencv2/core.hpp>

namespace lumaweave {
namespace cuda {
namespace kernels {

struct LinearTap {
  int s;
  float f;
};

// dst_len taps of resize(INTER_LINEAR) from src_len to dst_len, as bytes (CV_8UC1, one row).
cv::Mat linearTaps(int src_len, int dst_len);

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
