// Internal: the pairwise overlap statistics behind the gain estimation and the solve that turns
// them into gains. Shared by GainCompensator and the tests of the device statistics.
#pragma once

#include <opencv2/core.hpp>
#include <utility>
#include <vector>

namespace lumaweave {
namespace exposure {

struct OverlapStatistics {
  cv::Mat_<int> N;         // N(i, j) = N(j, i) = max(1, common valid pixels) for overlapping pairs, else 0
  cv::Mat_<double> I;      // I(i, j) = mean intensity of image i over the common valid pixels of (i, j)
  std::vector<char> skip;  // image overlaps no other image with a common valid pixel
};

// Images: 8-bit, one or three channels; masks: CV_8UC1 of the images' sizes, valid where equal to
// their value. similarities: empty, or one mask per overlapping pair in walk order (i, then j >= i),
// restricting the pair to its non-zero pixels. Intensity: the value (one channel) or the
// Euclidean length of the pixel (three channels).
void gatherOverlapStatistics(const std::vector<cv::Point>& corners, const std::vector<cv::Mat>& images,
                             const std::vector<std::pair<cv::Mat, uchar>>& masks,
                             const std::vector<cv::Mat>& similarities, OverlapStatistics& stats);

// The normal equations A g = b of the regularised least-squares fit over the images not skipped
// (m x m and m x 1, m = number of images not skipped; empty when m = 0).
void buildGainSystem(const OverlapStatistics& stats, cv::Mat_<double>& A, cv::Mat_<double>& b);

// Gains (one column, one row per image): the LU solution of the system above; skipped images get 1.
cv::Mat_<double> solveGains(const OverlapStatistics& stats);

// 255 where two 8-bit images of one size and type (1 or 3 channels) differ by at most threshold
// (normalised colour distance), cleaned by a 3 x 3 opening; CV_8UC1.
cv::Mat similarityMask(const cv::Mat& src1, const cv::Mat& src2, double threshold);

}  // namespace exposure
}  // namespace lumaweave
