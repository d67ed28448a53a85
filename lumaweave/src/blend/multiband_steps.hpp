// Internal: the multi-band blender's frame step by step through the standard operations, for
// the host backend. There they are OpenCV's vectorised CPU functions, which beat the fused
// kernels run through the CPU launcher; the devices run the fused kernels (multiband_frame.hpp).
// Both give the same bytes.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/stream.hpp"

namespace lumaweave {
namespace detail {

// Replaces pyr with the Laplacian pyramid of src bordered by replication (top, bottom, left,
// right); bordered and ups are scratch.
void feedSteps(const cuda::GpuMat& src, const cv::Vec4i& border, cuda::GpuMat& bordered,
               std::vector<cuda::GpuMat>& pyr, std::vector<cuda::GpuMat>& ups, cuda::Stream& stream);

// The output pyramid, its weights and the collapse scratch, all allocated.
struct BlendStepsOutput {
  std::vector<cuda::GpuMat>& levels;
  std::vector<cuda::GpuMat>& weights;
  std::vector<cuda::GpuMat>& ups;
};

// Accumulates the images' Laplacian pyramids under their weight pyramids into out (rects[i]: image i's
// level 0 in the output level 0), normalises, collapses and writes the 8-bit image of `size`.
void blendSteps(const std::vector<std::vector<cuda::GpuMat>>& pyrs,
                const std::vector<std::vector<cuda::GpuMat>>& weights, const std::vector<cv::Rect>& rects,
                BlendStepsOutput out, cv::Size size, cuda::GpuMat& dst, cuda::Stream& stream);

}  // namespace detail
}  // namespace lumaweave
