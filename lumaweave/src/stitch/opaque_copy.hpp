// Internal: the pipeline's copy of a fed RGBA frame.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {

// dst := src (8-bit RGBA) with alpha 255: the stitched image stays opaque whatever alpha the
// camera delivers, as the pipeline's RGBA output has always been.
void copyOpaque(const cuda::GpuMat& src, cuda::GpuMat& dst, cuda::Stream& stream);

}  // namespace lumaweave
