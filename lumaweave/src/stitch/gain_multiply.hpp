// Internal: exposure gains applied to the live stitcher's images.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {

// image (8-bit BGR or RGBA) *= gains (CV_32FC1, or CV_32FC3 per colour channel) per pixel, in
// place, rounded and saturated; alpha unchanged. gains covers the image.
void multiplyGains(cuda::GpuMat& image, const cuda::GpuMat& gains, cuda::Stream& stream);

// The frame path's remap (fixed-point tables, bilinear, constant border) with the gains applied
// as it stores each pixel: the same bytes as a remap followed by multiplyGains, in one pass over
// the output. Empty gains: a plain remap. dst is created when its size or type differ.
void remapWithGains(const cuda::GpuMat& src, cuda::GpuMat& dst, const cuda::GpuMat& map1, const cuda::GpuMat& map2,
                    const cuda::GpuMat& gains, const cv::Scalar& border, cuda::Stream& stream);

}  // namespace lumaweave
