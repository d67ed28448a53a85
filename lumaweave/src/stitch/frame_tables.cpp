/*
 * Builds the fixed-point remap tables for one region of a projection warper's float maps, and
 * finds the source pixels that a bilinear remap through that region can read. With an undistortion
 * given, the tables are composed with it first, so a single remap goes straight from the distorted
 * frame to the warped image.
 */
#include "stitch/frame_tables.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "geometry/compose_maps.hpp"
#include "lumaweave/cuda/ops.hpp"

namespace lumaweave {

void buildFrameTables(const ProjectWarper& warper, const UndistortWarper* fused, cv::Rect region, cuda::GpuMat& map1,
                      cuda::GpuMat& map2) {
  const cuda::GpuMat px = warper.xmap()(region), py = warper.ymap()(region);
  if (fused) {
    cuda::GpuMat x, y;
    // Composing the maps before conversion makes each table entry point into the distorted frame,
    // so one remap replaces two.
    composeMaps(fused->xmap(), fused->ymap(), px, py, x, y, cuda::Stream::Null());
    cuda::convertMaps(x, y, map1, map2);
  } else {
    cuda::convertMaps(px, py, map1, map2);
  }
}

// Each position reads its pixel and the next one right and down (one more each way for the
// rounding to 1/32).
cv::Rect sourceBounds(const ProjectWarper& warper, cv::Rect region, cv::Size src_size) {
  cv::Mat hx, hy;
  warper.xmap()(region).download(hx);
  warper.ymap()(region).download(hy);
  float min_x = FLT_MAX, min_y = FLT_MAX, max_x = -FLT_MAX, max_y = -FLT_MAX;
  for (int r = 0; r < hx.rows; ++r) {
    const float* px = hx.ptr<float>(r);
    const float* py = hy.ptr<float>(r);
    for (int c = 0; c < hx.cols; ++c) {
      // Skips entries of magnitude 1e6 or more, and NaN ones through the negated test, so they do
      // not stretch the bounds.
      if (!(std::abs(px[c]) < 1e6f && std::abs(py[c]) < 1e6f)) continue;
      min_x = std::min(min_x, px[c]);
      max_x = std::max(max_x, px[c]);
      min_y = std::min(min_y, py[c]);
      max_y = std::max(max_y, py[c]);
    }
  }
  // No usable entry leaves min above max, and the result is an empty rectangle.
  if (min_x > max_x) return cv::Rect();
  // x from 10.4 to 50.7 gives columns 9 up to 53 exclusive, before the clip to the image.
  const cv::Rect reach(cv::Point(int(std::floor(min_x)) - 1, int(std::floor(min_y)) - 1),
                       cv::Point(int(std::floor(max_x)) + 3, int(std::floor(max_y)) + 3));
  return reach & cv::Rect(cv::Point(), src_size);
}

}  // namespace lumaweave
