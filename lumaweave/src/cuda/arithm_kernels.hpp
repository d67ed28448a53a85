// Internal: the kernels behind the arithmetic, channel and reduction operations of arithm.hpp.
// Arguments are validated and outputs allocated by the caller (arithm.cpp); these only launch.
#pragma once

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

enum class ElementOp { Add, Subtract, Multiply, AbsDiff };

// dst = op(a, b) per element, saturated to dst's depth; a and b of one type, dst of a's channels.
// mask (CV_8UC1) or nullptr. scale is used by Multiply only.
void elementwise(ElementOp op, const GpuMat& a, const GpuMat& b, GpuMat& dst, const GpuMat* mask, double scale,
                 Stream& stream);
// dst = op(a, b[channel]); Add and Subtract round b to an integer when the arithmetic is integral.
void elementwiseScalar(ElementOp op, const GpuMat& a, cv::Scalar b, GpuMat& dst, const GpuMat* mask, double scale,
                       Stream& stream);

// dst (CV_8UC(cn)) = 255 where "a cmpop b" holds.
void compare(const GpuMat& a, const GpuMat& b, GpuMat& dst, int cmpop, Stream& stream);
void compareScalar(const GpuMat& a, double b, GpuMat& dst, int cmpop, Stream& stream);  // single channel

// planes: src.channels() single-channel images of src's size and depth.
void split(const GpuMat& src, GpuMat* planes, Stream& stream);
void merge(const GpuMat* planes, int count, GpuMat& dst, Stream& stream);

// dst: 1x1 CV_64FC(cn).
void calcSum(const GpuMat& src, GpuMat& dst, const GpuMat* mask, Stream& stream);
// dst: 1x1 CV_32SC1.
void countNonZero(const GpuMat& src, GpuMat& dst, Stream& stream);
// dst: 1x2 CV_64FC1 (min, max); single-channel src.
void findMinMax(const GpuMat& src, GpuMat& dst, const GpuMat* mask, Stream& stream);
// src CV_8UC1; sum CV_32SC1 of (rows+1) x (cols+1), not overlapping src.
void integral(const GpuMat& src, GpuMat& sum, Stream& stream);

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
