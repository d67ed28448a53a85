// Internal: one remap table from two, so a frame is resampled once instead of twice.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {

// x, y (created with inner's size, CV_32FC1) := outer sampled at inner: for each pixel p,
// outer(inner(p)) with bilinear interpolation of the outer tables in float. Where inner(p)
// falls outside the outer tables, or outer itself points nowhere, the result points far
// outside any image, so a remap gives the border value there.
void composeMaps(const cuda::GpuMat& outer_x, const cuda::GpuMat& outer_y, const cuda::GpuMat& inner_x,
                 const cuda::GpuMat& inner_y, cuda::GpuMat& x, cuda::GpuMat& y, cuda::Stream& stream);

}  // namespace lumaweave
