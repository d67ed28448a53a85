// Image operations in the style of OpenCV's CUDA modules (same argument order and defaults).
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {

// Resamples src through per-pixel source coordinates; dst has the maps' size. The maps are
// CV_32FC1 x and y, or the fixed-point pair of convertMaps (INTER_LINEAR only; the same pixels
// without converting positions on every call). Types CV_8UC1/3/4 and CV_32FC1; INTER_NEAREST
// or INTER_LINEAR; BORDER_CONSTANT or BORDER_REPLICATE.
void remap(const GpuMat& src, GpuMat& dst, const GpuMat& xmap, const GpuMat& ymap, int interpolation,
           int borderMode = cv::BORDER_CONSTANT, cv::Scalar borderValue = cv::Scalar(),
           Stream& stream = Stream::Null());

// Float maps to OpenCV's fixed-point form: map1 CV_16SC2 (integer x, y), map2 CV_16UC1 (the
// 1/32-pixel fractions), as cv::convertMaps(..., CV_16SC2, false) gives them.
void convertMaps(const GpuMat& xmap, const GpuMat& ymap, GpuMat& map1, GpuMat& map2, Stream& stream = Stream::Null());

// COLOR_RGBA2BGR, COLOR_BGR2RGBA and COLOR_BGR2GRAY on 8-bit images.
void cvtColor(const GpuMat& src, GpuMat& dst, int code, int dcn = 0, Stream& stream = Stream::Null());

}  // namespace cuda
}  // namespace lumaweave
