// A pair's seam found at a coarse scale brought to full size along a smooth path: each full-size
// pixel goes to the camera whose coarse mask, interpolated bilinearly there, is the stronger, so a
// one-column step of the coarse seam becomes a slope instead of a staircase of scale-sized steps.
#include <stdexcept>

#include "lumaweave/gpu_seam_finder.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::PtrStepSz;
using seam::view;

struct UpscaleSeamKernel {
  PtrStepSz<unsigned char> small0, small1;
  mutable PtrStepSz<unsigned char> full0, full1;
  float sx, sy;  // coarse pixels per full-size pixel

  // Source coordinate of a destination pixel centre (the convention of cv::resize), clamped.
  LW_HOST_DEVICE static void tap(float f, int n, int& i0, int& i1, float& a) {
    f = f < 0.f ? 0.f : (f > float(n - 1) ? float(n - 1) : f);
    i0 = int(f);
    i1 = i0 + 1 < n ? i0 + 1 : i0;
    a = f - float(i0);
  }
  LW_HOST_DEVICE static float bilinear(const PtrStepSz<unsigned char>& m, int x0, int x1, int y0, int y1, float ax,
                                       float ay) {
    const float t = (m(y0, x0) ? 1.f - ax : 0.f) + (m(y0, x1) ? ax : 0.f);
    const float b = (m(y1, x0) ? 1.f - ax : 0.f) + (m(y1, x1) ? ax : 0.f);
    return t * (1.f - ay) + b * ay;
  }
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= full0.cols || y >= full0.rows) return;
    int x0, x1, y0, y1;
    float ax, ay;
    tap((float(x) + 0.5f) * sx - 0.5f, small0.cols, x0, x1, ax);
    tap((float(y) + 0.5f) * sy - 0.5f, small0.rows, y0, y1, ay);
    const float a = bilinear(small0, x0, x1, y0, y1, ax, ay), b = bilinear(small1, x0, x1, y0, y1, ax, ay);
    const bool any = a > 0.f || b > 0.f, first = a >= b;
    full0(y, x) = any && first ? 255 : 0;
    full1(y, x) = any && !first ? 255 : 0;
  }
};

}  // namespace

void upscaleSeamMasks(const GpuMat& small0, const GpuMat& small1, GpuMat& full0, GpuMat& full1, cv::Size size,
                      cuda::Stream& stream) {
  if (small0.type() != CV_8U || small1.type() != CV_8U || small0.size() != small1.size() || small0.empty())
    throw std::invalid_argument("upscaleSeamMasks expects two non-empty CV_8U masks of one size.");
  if (size.width <= 0 || size.height <= 0) throw std::invalid_argument("upscaleSeamMasks expects a positive size.");
  full0.create(size, CV_8U);
  full1.create(size, CV_8U);
  const float sx = float(small0.cols) / float(size.width), sy = float(small0.rows) / float(size.height);
  cuda::launch(seam::imageGrid(size.width, size.height), seam::kImageBlock, stream,
               UpscaleSeamKernel{view<unsigned char>(small0), view<unsigned char>(small1), view<unsigned char>(full0),
                                 view<unsigned char>(full1), sx, sy},
               "upscaleSeamMasks");
}

}  // namespace lumaweave
