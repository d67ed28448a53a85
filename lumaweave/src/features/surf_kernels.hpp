// Internal: SURF's kernel launchers and the layout they share. Arguments are validated by the
// caller. Kept C++14: the kernel sources include it.
#pragma once

#include <opencv2/core/types.hpp>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

// Rows of the keypoint table: CV_32FC1, kSurfRows x capacity, one column per keypoint.
enum SurfRow { kSurfX, kSurfY, kSurfSize, kSurfResponse, kSurfLaplacian, kSurfOctave, kSurfAngle, kSurfRows };

// Box filter side of layer `layer` in octave `octave`: 9, 15, 21, 27, ... in the first octave,
// the increase doubling from octave to octave (15, 27, 39, 51 in the second).
inline int surfFilterSize(int octave, int layer) { return 3 * (((layer + 1) << (octave + 1)) + 1); }
// Octave o samples the image every 2^o pixels; its response grid covers x = 0, step, ... < cols.
inline int surfGridSize(int pixels, int octave) { return (pixels - 1) / (1 << octave) + 1; }
// Whether an octave of `layers` filters can hold any extremum in a cols x rows image: the widest
// filter of the first triple must fit around a sample and its two neighbours.
inline bool surfOctaveFits(int cols, int rows, int octave) {
  const int need = 2 * (surfFilterSize(octave, 2) / 2 + (1 << octave));
  return cols - 1 >= need && rows - 1 >= need;
}

// The grid samples of octave `octave` whose fitted keypoint can land in the pixels `area` (a fit
// moves at most one sample), clipped to the grid; and the samples whose responses they read
// (one more on every side). Outside these a mask has nothing to keep, so no work is done there.
cv::Rect surfCandidateSamples(cv::Rect area, int octave, cv::Size grid);
cv::Rect surfResponseSamples(cv::Rect area, int octave, cv::Size grid);

// Determinant of the approximated Hessian on octave `octave`'s grid for each of its `layers`
// filters, at the grid samples in `samples` (the whole grid without it); other samples are left
// as they were. responses: CV_32FC1, (layers * grid rows) x grid cols, allocated by the caller; 0
// where the filter does not fit inside the image.
void surfHessian(const GpuMat& sum, int octave, int layers, GpuMat& responses, Stream& stream);
void surfHessian(const GpuMat& sum, int octave, int layers, cv::Rect samples, GpuMat& responses, Stream& stream);

// 3x3x3 maxima above threshold in the middle layers, interpolated in position and scale, appended
// to the table through the counter (1x1 CV_32S, not reset here); only samples in `samples` are
// tested, and their neighbours' responses must be there. Keypoints beyond the table's capacity
// are counted but not written.
void surfFindMaxima(const GpuMat& sum, const GpuMat& responses, const GpuMat& mask, int octave, int layers,
                    cv::Rect samples, float threshold, GpuMat& table, GpuMat& counter, Stream& stream);

// Dominant orientation of the first n keypoints of the table (writes the kSurfAngle row).
void surfOrientation(const GpuMat& sum, GpuMat& table, int n, Stream& stream);

// Descriptors of the first n keypoints: descriptors is n x (extended ? 128 : 64) CV_32FC1,
// allocated by the caller. upright: the window is not rotated.
void surfDescriptors(const GpuMat& sum, const GpuMat& table, int n, bool upright, bool extended,
                     GpuMat& descriptors, Stream& stream);

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
