// The bilinear tap both remap kernels share: one source pixel times its weight, with the border
// value or the nearest edge pixel outside the image. C++14.
#pragma once

#include <opencv2/core/cuda_types.hpp>

#include "cuda/launch.cuh"

namespace lumaweave {
namespace cuda {
namespace kernels {

template <typename E, int CN> struct RemapSource {
  cv::cuda::PtrStepSz<E> src;
  bool replicate;
  float border[4];

  LW_HOST_DEVICE void fetch(int ix, int iy, float* acc, float w) const {
    if (ix < 0 || iy < 0 || ix >= src.cols || iy >= src.rows) {
      if (!replicate) {
        for (int c = 0; c < CN; ++c) acc[c] += w * border[c];
        return;
      }
      ix = ix < 0 ? 0 : (ix >= src.cols ? src.cols - 1 : ix);
      iy = iy < 0 ? 0 : (iy >= src.rows ? src.rows - 1 : iy);
    }
    const E* p = src.ptr(iy) + ix * CN;
    for (int c = 0; c < CN; ++c) acc[c] += w * float(p[c]);
  }
};

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
