// Internal: the device layer's own kernels. The cuda backend runs them on the GPU; on the host
// backend the standard operations call OpenCV instead, and these run on the CPU launcher only
// when called directly (the tests do, so the device code is checked on every machine).
// Arguments are validated and dst is allocated by the caller.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

void copyMasked(const GpuMat& src, GpuMat& dst, const GpuMat& mask, Stream& stream);
void setTo(GpuMat& dst, cv::Scalar value, const GpuMat* mask, Stream& stream);
void convert(const GpuMat& src, GpuMat& dst, double alpha, double beta, Stream& stream);
void remap(const GpuMat& src, GpuMat& dst, const GpuMat& xmap, const GpuMat& ymap, int interpolation,
           int border_mode, cv::Scalar border_value, Stream& stream);
void cvtColor(const GpuMat& src, GpuMat& dst, int code, Stream& stream);
// Fixed-point tables: map1 CV_16SC2 (integer position), map2 CV_16UC1 (1/32 fractions); linear.
void convertMaps(const GpuMat& xmap, const GpuMat& ymap, GpuMat& map1, GpuMat& map2, Stream& stream);
void remapFixed(const GpuMat& src, GpuMat& dst, const GpuMat& map1, const GpuMat& map2, int border_mode,
                cv::Scalar border_value, Stream& stream);
// remapFixed, then each colour channel of the stored pixel times its gain, rounded and
// saturated as cv::multiply (alpha as remapped). The gains: a small map (CV_32FC1, or CV_32FC3
// one per channel) stretched over a warped image as resize(INTER_LINEAR) stretches it, through
// that image's per-column taps xs and per-row taps ys (linearTaps, uploaded); dst's pixel (x, y)
// is the warped image's (x + origin.x, y + origin.y). src CV_8UC3 or CV_8UC4.
void remapFixedGained(const GpuMat& src, GpuMat& dst, const GpuMat& map1, const GpuMat& map2, const GpuMat& gains,
                      const GpuMat& xs, const GpuMat& ys, cv::Point origin, int border_mode, cv::Scalar border_value,
                      Stream& stream);

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
