// Internal: exposure gains applied to the live stitcher's images.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {

// image (8-bit BGR or RGBA) *= gains (CV_32FC1, or CV_32FC3 per colour channel) per pixel, in
// place, rounded and saturated; alpha unchanged. gains covers the image.
void multiplyGains(cuda::GpuMat& image, const cuda::GpuMat& gains, cuda::Stream& stream);

// The gains over a part of a warped image, as the frame path's remap reads them.
struct GainView {
  cuda::GpuMat full;           // the host backend: the full-size map, cropped to the part
  cuda::GpuMat small, xs, ys;  // the device: a small map and its stretch over the warped image
  cv::Point origin;            // the part's origin in the warped image
  bool empty() const { return full.empty() && small.empty(); }
};

// The taps that stretch a small map's axis over a warped image's: resize(INTER_LINEAR)'s, or
// for a single cell, taps that give its value exactly (a constant gain stays that constant).
cv::Mat gainTaps(int small_len, int warped_len);

// The frame path's remap (fixed-point tables, bilinear, constant border) with the gains applied
// as it stores each pixel: the same bytes as a remap followed by multiplyGains with the full
// map. Empty gains: a plain remap. dst is created when its size or type differ.
void remapWithGains(const cuda::GpuMat& src, cuda::GpuMat& dst, const cuda::GpuMat& map1, const cuda::GpuMat& map2,
                    const GainView& gains, const cv::Scalar& border, cuda::Stream& stream);

}  // namespace lumaweave
