// Copy of an RGBA frame with its alpha made opaque: one pass, on the device or through OpenCV.
#include "stitch/opaque_copy.hpp"

#include <cstdint>

#include <opencv2/core.hpp>

#include "cuda/backend.hpp"
#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/output_image.hpp"

namespace lumaweave {

namespace {

struct OpaqueCopyKernel {
  cv::cuda::PtrStepSz<unsigned char> src;
  mutable cv::cuda::PtrStep<unsigned char> dst;

  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= src.cols || y >= src.rows) return;
    const unsigned char* s = src.ptr(y) + 4 * x;
    unsigned char* d = dst.ptr(y) + 4 * x;
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 255;
  }
};

}  // namespace

void copyOpaque(const cuda::GpuMat& src, cuda::GpuMat& dst, cuda::Stream& stream) {
  CV_Assert(src.type() == CV_8UC4);
  if (cuda::detail::sharesMemory(src, dst)) CV_Error(cv::Error::StsBadArg, "copyOpaque: dst overlaps src");
  dst.create(src.size(), CV_8UC4);
  if (cuda::detail::useOpenCV()) {
    // A pixel as one little-endian word: alpha is its top byte.
    const cv::Mat s = cuda::hostView(src), d = cuda::hostView(dst);
    cv::Mat s32(s.rows, s.cols, CV_32SC1, s.data, s.step), d32(d.rows, d.cols, CV_32SC1, d.data, d.step);
    cv::bitwise_or(s32, cv::Scalar(double(int32_t(0xFF000000u))), d32);
    return;
  }
  OpaqueCopyKernel k{cuda::kernels::view<unsigned char>(src),
                     cv::cuda::PtrStep<unsigned char>(dst.data, dst.step)};
  cuda::launch(cuda::kernels::pixelGrid(src.cols, src.rows), cuda::kernels::kPixelBlock, stream, k, "copyOpaque");
}

}  // namespace lumaweave
