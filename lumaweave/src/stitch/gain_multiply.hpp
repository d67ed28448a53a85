// Internal: exposure gains applied to the live stitcher's images.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {

// image (8-bit BGR or RGBA) *= gains (CV_32FC1, or CV_32FC3 per colour channel) per pixel, in
// place, rounded and saturated; alpha unchanged. gains covers the image.
void multiplyGains(cuda::GpuMat& image, const cuda::GpuMat& gains, cuda::Stream& stream);

}  // namespace lumaweave
