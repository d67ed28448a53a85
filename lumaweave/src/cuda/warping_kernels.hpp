// Internal: the kernels behind resize, copyMakeBorder, pyrDown and pyrUp. Arguments are validated
// and dst is allocated (never sharing memory with src) by the caller.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

// inv_scale_x/y are dst/src as cv::resize uses them (fx, fy when given, else the size ratio);
// the method is picked as OpenCV's CPU resize picks it (2x down-scaling INTER_LINEAR averages
// 2x2 blocks, INTER_AREA up-scaling interpolates linearly).
void resize(const GpuMat& src, GpuMat& dst, double inv_scale_x, double inv_scale_y, int interpolation,
            Stream& stream);
// dst is (src.cols + left + right, src.rows + top + bottom).
void copyMakeBorder(const GpuMat& src, GpuMat& dst, int top, int left, int border_type, cv::Scalar value,
                    Stream& stream);
void pyrDown(const GpuMat& src, GpuMat& dst, Stream& stream);
void pyrUp(const GpuMat& src, GpuMat& dst, Stream& stream);

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
