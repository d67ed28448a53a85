// Brute-force descriptor matching on device images, as cv::cuda::DescriptorMatcher's
// brute-force matcher with the L2 norm: k nearest neighbours (k = 1 or 2) of every query row
// among the train rows.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {

class DescriptorMatcher {
 public:
  // NORM_L2 only (cv::Exception otherwise).
  static cv::Ptr<DescriptorMatcher> createBFMatcher(int normType = cv::NORM_L2);
  virtual ~DescriptorMatcher() = default;

  virtual int defaultNorm() const = 0;
  virtual bool isMaskSupported() const = 0;

  // query, train: CV_32FC1, one descriptor per row, same width. mask: empty or CV_8UC1 of
  // query rows x train rows (0: pair not allowed). Per query at most k matches, nearest first;
  // fewer when there are fewer allowed train rows. compactResult drops queries with none.
  virtual void knnMatch(const GpuMat& queryDescriptors, const GpuMat& trainDescriptors,
                        std::vector<std::vector<cv::DMatch>>& matches, int k, const GpuMat& mask = GpuMat(),
                        bool compactResult = false) = 0;
  // The same on a stream, result left on the device: 2 x query rows, CV_32SC(k); row 0 holds the
  // train indices (-1: none), row 1 the distances (float bits).
  virtual void knnMatchAsync(const GpuMat& queryDescriptors, const GpuMat& trainDescriptors, GpuMat& matches,
                             int k, const GpuMat& mask = GpuMat(), Stream& stream = Stream::Null()) = 0;
  virtual void knnMatchConvert(const GpuMat& gpu_matches, std::vector<std::vector<cv::DMatch>>& matches,
                               bool compactResult = false) = 0;
};

}  // namespace cuda
}  // namespace lumaweave
