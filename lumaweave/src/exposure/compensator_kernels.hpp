// Internal: the kernels of the exposure GPU helpers. Arguments are checked and outputs created
// by the caller (cuda_compensator.cpp); these only launch.
#pragma once

#include <cstddef>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace exposure {

// One block image or mask as the statistics kernel reads it from a device array.
struct BlockImageView {
  const float* data;
  std::size_t step;
  int cols, rows;
};
struct BlockMaskView {
  const unsigned char* data;
  std::size_t step;
  int cols, rows;
};

// dst (CV_8UC3, src1's size) = src1 (CV_8UC3) * src2 (CV_32FC1, at least src1's size).
void launchMultiply(const cuda::GpuMat& src1, const cuda::GpuMat& src2, cuda::GpuMat& dst, cuda::Stream& stream);
// dst (CV_32FC1, src's size) = intensity of src (CV_8UC1 or CV_8UC3).
void launchMagnitude(const cuda::GpuMat& src, cuda::GpuMat& dst, cuda::Stream& stream);
// Fills the entries of overlapping pairs of I (CV_32F), N (CV_32S) and skip (CV_8U), all
// num_blocks square and initialised by the caller. images and masks: device arrays.
void launchBlockOverlapIntensity(const cuda::GpuMat& block_locations, const BlockImageView* images,
                                 const BlockMaskView* masks, int num_blocks, cuda::GpuMat& I, cuda::GpuMat& N,
                                 cuda::GpuMat& skip, cuda::Stream& stream);

}  // namespace exposure
}  // namespace lumaweave
