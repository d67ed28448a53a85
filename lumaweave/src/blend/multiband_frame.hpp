// Internal: the multi-band blender's frame in few launches. A frame is, per image, one bordered
// copy and its Gaussian pyramid, then one launch per output level that forms both images'
// Laplacian levels where they have weight, weights, sums and normalises them and adds the
// upsampled coarser result; the finest level writes the 8-bit output. Each step computes what the
// step-by-step pipeline (copyMakeBorder, convertTo, pyrDown, pyrUp, subtract, the accumulation and
// normalisation kernels, pyrUp, add, convertTo) computes, with the same expressions.
#pragma once

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/stream.hpp"

namespace cv {
namespace cuda {
namespace device {
namespace blend {

// dst (16SC3, allocated) = src (8UC3 or 16SC3) placed at (left, top), its edges replicated.
void borderToShort(const lumaweave::cuda::GpuMat& src, lumaweave::cuda::GpuMat& dst, int top, int left,
                   lumaweave::cuda::Stream& stream);

// One image's share of an output level: its Gaussian levels l and l + 1 (l + 1 empty on the top
// level), its weights at level l, and where its level l lies in the output level.
struct LevelSource {
  const lumaweave::cuda::GpuMat* gauss;
  const lumaweave::cuda::GpuMat* gauss_next;
  const lumaweave::cuda::GpuMat* weight;
  cv::Rect rect;
};

// Output level l over `size` pixels from its top-left corner: the two images' weighted
// Laplacians, normalised, plus pyrUp(coarser) unless coarser is empty; into dst, 16SC3, or
// 8UC3 (saturated) for the finest level. Weights are CV_32F or CV_16S.
void blendLevel(const LevelSource& a, const LevelSource& b, const lumaweave::cuda::GpuMat& coarser,
                lumaweave::cuda::GpuMat& dst, cv::Size size, lumaweave::cuda::Stream& stream);

}  // namespace blend
}  // namespace device
}  // namespace cuda
}  // namespace cv
