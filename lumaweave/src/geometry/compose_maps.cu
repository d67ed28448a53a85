// Composition of remap tables: undistortion (outer) after projection (inner).
#include "geometry/compose_maps.hpp"

#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"

namespace lumaweave {

namespace {

using cv::cuda::PtrStep;
using cv::cuda::PtrStepSz;

// Positions beyond this are "nowhere" in both the float and the fixed-point remap.
const float kNowhere = -1e6f;

struct ComposeMapsKernel {
  PtrStepSz<float> outer_x;
  PtrStep<float> outer_y;
  PtrStepSz<float> inner_x;
  PtrStep<float> inner_y;
  mutable PtrStep<float> x;
  mutable PtrStep<float> y;

  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int c = t.global_x(), r = t.global_y();
    if (c >= inner_x.cols || r >= inner_x.rows) return;
    const float u = inner_x(r, c), v = inner_y(r, c);
    float rx = kNowhere, ry = kNowhere;
    // Inside the outer tables, NaN excluded by the comparisons.
    if (u >= 0.f && v >= 0.f && u <= float(outer_x.cols - 1) && v <= float(outer_x.rows - 1)) {
      int u0 = int(u), v0 = int(v);
      if (u0 > outer_x.cols - 2) u0 = outer_x.cols > 1 ? outer_x.cols - 2 : 0;
      if (v0 > outer_x.rows - 2) v0 = outer_x.rows > 1 ? outer_x.rows - 2 : 0;
      const int u1 = outer_x.cols > 1 ? u0 + 1 : u0, v1 = outer_x.rows > 1 ? v0 + 1 : v0;
      const float a = u - float(u0), b = v - float(v0);
      const float w00 = (1.f - a) * (1.f - b), w01 = a * (1.f - b), w10 = (1.f - a) * b, w11 = a * b;
      const float sx = w00 * outer_x(v0, u0) + w01 * outer_x(v0, u1) + w10 * outer_x(v1, u0) + w11 * outer_x(v1, u1);
      const float sy = w00 * outer_y(v0, u0) + w01 * outer_y(v0, u1) + w10 * outer_y(v1, u0) + w11 * outer_y(v1, u1);
      if (sx > kNowhere && sx < -kNowhere && sy > kNowhere && sy < -kNowhere) {
        rx = sx;
        ry = sy;
      }
    }
    x.ptr(r)[c] = rx;
    y.ptr(r)[c] = ry;
  }
};

}  // namespace

void composeMaps(const cuda::GpuMat& outer_x, const cuda::GpuMat& outer_y, const cuda::GpuMat& inner_x,
                 const cuda::GpuMat& inner_y, cuda::GpuMat& x, cuda::GpuMat& y, cuda::Stream& stream) {
  CV_Assert(outer_x.type() == CV_32FC1 && outer_y.type() == CV_32FC1 && outer_x.size() == outer_y.size());
  CV_Assert(inner_x.type() == CV_32FC1 && inner_y.type() == CV_32FC1 && inner_x.size() == inner_y.size());
  CV_Assert(!outer_x.empty() && !inner_x.empty());
  x.create(inner_x.size(), CV_32FC1);
  y.create(inner_x.size(), CV_32FC1);
  ComposeMapsKernel k{cuda::kernels::view<float>(outer_x),
                      PtrStep<float>(reinterpret_cast<float*>(outer_y.data), outer_y.step),
                      cuda::kernels::view<float>(inner_x),
                      PtrStep<float>(reinterpret_cast<float*>(inner_y.data), inner_y.step),
                      PtrStep<float>(reinterpret_cast<float*>(x.data), x.step),
                      PtrStep<float>(reinterpret_cast<float*>(y.data), y.step)};
  cuda::launch(cuda::kernels::pixelGrid(inner_x.cols, inner_x.rows), cuda::kernels::kPixelBlock, stream, k,
               "composeMaps");
}

}  // namespace lumaweave
