// Gains on the live stitcher's images: on the device cudaMultiply where it applies (BGR, one
// gain per pixel) and the same arithmetic for RGBA frames and per-channel gains.
#include "stitch/gain_multiply.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cuda/backend.hpp"
#include "cuda/kernels.hpp"
#include "cuda/linear_taps.hpp"
#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/pixel.cuh"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/fast_compensator.hpp"

namespace lumaweave {

namespace {

struct GainKernel {
  cv::cuda::PtrStepSz<unsigned char> image;  // cols in pixels
  int cn;                                    // 3 or 4 (alpha kept)
  cv::cuda::PtrStep<float> gains;
  int gain_cn;                               // 1 or 3

  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= image.cols || y >= image.rows) return;
    unsigned char* p = const_cast<unsigned char*>(image.ptr(y)) + x * cn;
    const float* g = gains.ptr(y) + x * gain_cn;
    for (int c = 0; c < 3; ++c) {
      p[c] = cuda::pixel::saturate<unsigned char>(cuda::kernels::mulRn(float(p[c]), g[gain_cn == 1 ? 0 : c]));
    }
  }
};

// The host backend's rows in plain loops over OpenCV's thread pool: the same rounding as the
// kernel (to nearest even, saturated), without the launcher's per-thread cost.
void multiplyOnHost(cuda::GpuMat& image, const cuda::GpuMat& gains) {
  const cv::Mat img = cuda::hostView(image), g = cuda::hostView(gains);
  const int cn = img.channels(), gcn = g.channels();
  cv::parallel_for_(cv::Range(0, img.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      unsigned char* p = const_cast<unsigned char*>(img.ptr<unsigned char>(y));
      const float* q = g.ptr<float>(y);
      for (int x = 0; x < img.cols; ++x, p += cn, q += gcn) {
        for (int c = 0; c < 3; ++c) p[c] = cv::saturate_cast<unsigned char>(float(p[c]) * q[gcn == 1 ? 0 : c]);
      }
    }
  });
}

}  // namespace

void multiplyGains(cuda::GpuMat& image, const cuda::GpuMat& gains, cuda::Stream& stream) {
  CV_Assert(image.type() == CV_8UC3 || image.type() == CV_8UC4);
  CV_Assert(gains.type() == CV_32FC1 || gains.type() == CV_32FC3);
  CV_Assert(gains.cols >= image.cols && gains.rows >= image.rows);
  if (image.empty()) return;
  if (cuda::detail::useOpenCV()) {
    multiplyOnHost(image, gains);
    return;
  }
  if (image.type() == CV_8UC3 && gains.type() == CV_32FC1) {
    cudaMultiply(image, gains, image, stream);
    return;
  }
  GainKernel k{cuda::kernels::view<unsigned char>(image), image.channels(),
               cv::cuda::PtrStep<float>(reinterpret_cast<float*>(gains.data), gains.step), gains.channels()};
  cuda::launch(cuda::kernels::pixelGrid(image.cols, image.rows), cuda::kernels::kPixelBlock, stream, k, "multiplyGains");
}

cv::Mat gainTaps(int small_len, int warped_len) {
  if (small_len > 1) return cuda::kernels::linearTaps(small_len, warped_len);
  cv::Mat taps(1, int(warped_len * sizeof(cuda::kernels::LinearTap)), CV_8UC1);
  cuda::kernels::LinearTap* t = taps.ptr<cuda::kernels::LinearTap>();
  for (int d = 0; d < warped_len; ++d) t[d] = cuda::kernels::LinearTap{0, 0.f};
  return taps;
}

void remapWithGains(const cuda::GpuMat& src, cuda::GpuMat& dst, const cuda::GpuMat& map1, const cuda::GpuMat& map2,
                    const GainView& gains, const cv::Scalar& border, cuda::Stream& stream) {
  if (gains.small.empty()) {
    cuda::remap(src, dst, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border, stream);
    if (!gains.full.empty()) multiplyGains(dst, gains.full, stream);
    return;
  }
  // Only the fixed-point kernel stretches the cells: other tables would lose the gains.
  CV_Assert(map1.type() == CV_16SC2 && map2.type() == CV_16UC1 && map1.size() == map2.size() && !map1.empty());
  CV_Assert(src.type() == CV_8UC3 || src.type() == CV_8UC4);
  if (dst.size() != map1.size() || dst.type() != src.type()) dst.create(map1.size(), src.type());
  cuda::kernels::remapFixedGained(src, dst, map1, map2, gains.small, gains.xs, gains.ys, gains.origin,
                                  cv::BORDER_CONSTANT, border, stream);
}

}  // namespace lumaweave
