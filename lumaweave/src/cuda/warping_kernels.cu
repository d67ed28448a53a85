// copyMakeBorder on the device: one thread per destination pixel, rows read and written in order.
#include <opencv2/core.hpp>

#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/pixel.cuh"
#include "cuda/warping_kernels.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

using cv::cuda::PtrStepSz;

template <typename E, int CN> struct MakeBorderKernel {
  PtrStepSz<E> src;
  mutable PtrStepSz<E> dst;
  int top, left;
  bool constant, replicate;
  E value[4];

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    int sx = x - left, sy = y - top;
    E* d = dst.ptr(y) + x * CN;
    const bool inside = unsigned(sx) < unsigned(src.cols) && unsigned(sy) < unsigned(src.rows);
    if (!inside && constant) {
      for (int c = 0; c < CN; ++c) d[c] = value[c];
      return;
    }
    sx = borderIndex(sx, src.cols, replicate);
    sy = borderIndex(sy, src.rows, replicate);
    const E* s = src.ptr(sy) + sx * CN;
    for (int c = 0; c < CN; ++c) d[c] = s[c];
  }
};

template <typename E, int CN> void makeBorderAs(const GpuMat& src, GpuMat& dst, int top, int left, int border_type,
                                                cv::Scalar value, Stream& stream) {
  MakeBorderKernel<E, CN> k{view<E>(src), view<E>(dst), top, left, border_type == cv::BORDER_CONSTANT,
                            border_type == cv::BORDER_REPLICATE, {}};
  for (int c = 0; c < CN; ++c) k.value[c] = pixel::saturate<E>(value[c]);
  const dim3 grid(unsigned(divCeil(dst.cols, 32)), unsigned(divCeil(dst.rows, 8)));
  launch(grid, dim3(32, 8), stream, k, "copyMakeBorder");
}

template <typename E> void makeBorderDepth(const GpuMat& src, GpuMat& dst, int top, int left, int border_type,
                                           cv::Scalar value, Stream& stream) {
  switch (src.channels()) {
    case 1: return makeBorderAs<E, 1>(src, dst, top, left, border_type, value, stream);
    case 3: return makeBorderAs<E, 3>(src, dst, top, left, border_type, value, stream);
    case 4: return makeBorderAs<E, 4>(src, dst, top, left, border_type, value, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "copyMakeBorder: 1, 3 or 4 channels");
  }
}

}  // namespace

void copyMakeBorder(const GpuMat& src, GpuMat& dst, int top, int left, int border_type, cv::Scalar value,
                    Stream& stream) {
  switch (src.depth()) {
    case CV_8U: return makeBorderDepth<unsigned char>(src, dst, top, left, border_type, value, stream);
    case CV_16S: return makeBorderDepth<short>(src, dst, top, left, border_type, value, stream);
    case CV_32S: return makeBorderDepth<int>(src, dst, top, left, border_type, value, stream);
    case CV_32F: return makeBorderDepth<float>(src, dst, top, left, border_type, value, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "copyMakeBorder: depth must be 8U, 16S, 32S or 32F");
  }
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
