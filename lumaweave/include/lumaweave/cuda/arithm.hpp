// Per-element arithmetic, channel and reduction operations in the style of OpenCV's cudaarithm
// (same names, argument order and defaults; GpuMat for InputArray/OutputArray).
// Depths CV_8U, CV_16S, CV_32S and CV_32F, 1 to 4 channels, unless a function says otherwise.
// Results saturate to the destination depth as OpenCV's CPU functions do (CV_32S wraps, as there).
#pragma once

#include <vector>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {

// dst = src1 + src2. dtype: destination depth (-1: src1's). mask: CV_8UC1; where it is 0 dst keeps
// its value (a dst allocated by the call starts at 0). A scalar is rounded to an integer first
// when the arithmetic is integral, as OpenCV does.
void add(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, const GpuMat& mask = GpuMat(), int dtype = -1,
         Stream& stream = Stream::Null());
void add(const GpuMat& src1, cv::Scalar src2, GpuMat& dst, const GpuMat& mask = GpuMat(), int dtype = -1,
         Stream& stream = Stream::Null());

// dst = src1 - src2, as add.
void subtract(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, const GpuMat& mask = GpuMat(), int dtype = -1,
              Stream& stream = Stream::Null());
void subtract(const GpuMat& src1, cv::Scalar src2, GpuMat& dst, const GpuMat& mask = GpuMat(), int dtype = -1,
              Stream& stream = Stream::Null());

// dst = scale * src1 * src2, per element or by a per-channel scalar.
void multiply(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, double scale = 1, int dtype = -1,
              Stream& stream = Stream::Null());
void multiply(const GpuMat& src1, cv::Scalar src2, GpuMat& dst, double scale = 1, int dtype = -1,
              Stream& stream = Stream::Null());

// dst = |src1 - src2|, same type as the sources.
void absdiff(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, Stream& stream = Stream::Null());

// dst (CV_8UC(cn)) = 255 where "src1 cmpop src2" holds, else 0. cmpop: cv::CMP_EQ .. cv::CMP_NE.
// A scalar src2 needs a single-channel src1 (OpenCV's CPU function uses only its first value).
void compare(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, int cmpop, Stream& stream = Stream::Null());
void compare(const GpuMat& src1, cv::Scalar src2, GpuMat& dst, int cmpop, Stream& stream = Stream::Null());

// Planes of a 1..4-channel image, and back. Any depth.
void split(const GpuMat& src, std::vector<GpuMat>& dst, Stream& stream = Stream::Null());
void merge(const std::vector<GpuMat>& src, GpuMat& dst, Stream& stream = Stream::Null());

// Sum per channel, optionally under a CV_8UC1 mask. calcSum leaves it on the device as a 1x1
// CV_64FC(cn) image.
cv::Scalar sum(const GpuMat& src, const GpuMat& mask = GpuMat());
void calcSum(const GpuMat& src, GpuMat& dst, const GpuMat& mask = GpuMat(), Stream& stream = Stream::Null());

// Integral image of a CV_8UC1 image: sum is CV_32SC1 of size (cols+1) x (rows+1), first row and
// column 0.
void integral(const GpuMat& src, GpuMat& sum, Stream& stream = Stream::Null());

// Non-zero elements of a single-channel image; the device form writes a 1x1 CV_32SC1.
int countNonZero(const GpuMat& src);
void countNonZero(const GpuMat& src, GpuMat& dst, Stream& stream = Stream::Null());

// Smallest and largest element of a single-channel image, optionally under a CV_8UC1 mask (both
// 0 when the mask selects nothing, as OpenCV). findMinMax writes them as a 1x2 CV_64FC1.
void minMax(const GpuMat& src, double* minVal, double* maxVal, const GpuMat& mask = GpuMat());
void findMinMax(const GpuMat& src, GpuMat& dst, const GpuMat& mask = GpuMat(), Stream& stream = Stream::Null());

}  // namespace cuda
}  // namespace lumaweave
