// Resampling and padding in the style of OpenCV's cudawarping / cudaarithm (same names, argument
// order and defaults). Every operation may be called in place (dst == src).
#pragma once

#include <opencv2/imgproc.hpp>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {

// dst has dsize, or (src.cols * fx, src.rows * fy) rounded when dsize is empty, as cv::resize.
// INTER_NEAREST, INTER_LINEAR, INTER_AREA (up-scaling with INTER_AREA interpolates linearly, as
// OpenCV's CPU resize does). Types 8U, 16S, 32F with 1, 3 or 4 channels.
void resize(const GpuMat& src, GpuMat& dst, cv::Size dsize, double fx = 0, double fy = 0,
            int interpolation = cv::INTER_LINEAR, Stream& stream = Stream::Null());

// BORDER_CONSTANT, BORDER_REPLICATE, BORDER_REFLECT_101 (= BORDER_DEFAULT); borders may be wider
// than the image. src is taken on its own: a ROI never reads the pixels around it.
// Types 8U, 16S, 32S, 32F with 1, 3 or 4 channels.
void copyMakeBorder(const GpuMat& src, GpuMat& dst, int top, int bottom, int left, int right, int borderType,
                    cv::Scalar value = cv::Scalar(), Stream& stream = Stream::Null());

// Gaussian pyramid steps with OpenCV's 5x5 kernel and BORDER_REFLECT_101: pyrDown gives
// ((cols + 1) / 2, (rows + 1) / 2), pyrUp gives (2 cols, 2 rows). Types 8U, 16S, 32F with 1, 3 or 4 channels.
void pyrDown(const GpuMat& src, GpuMat& dst, Stream& stream = Stream::Null());
void pyrUp(const GpuMat& src, GpuMat& dst, Stream& stream = Stream::Null());

}  // namespace cuda
}  // namespace lumaweave
