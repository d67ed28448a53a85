// Internal: the fixed-point remap tables of the live stitcher's frame path.
#pragma once

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/fast_warpers.hpp"

namespace lumaweave {

// Tables over region (warped-image coordinates) of the projection; with fused set, composed
// with that undistortion so they sample the distorted frame itself.
void buildFrameTables(const ProjectWarper& warper, const UndistortWarper* fused, cv::Rect region, cuda::GpuMat& map1,
                      cuda::GpuMat& map2);

// The pixels of a src_size image that a linear remap through the projection's region can read.
cv::Rect sourceBounds(const ProjectWarper& warper, cv::Rect region, cv::Size src_size);

}  // namespace lumaweave
