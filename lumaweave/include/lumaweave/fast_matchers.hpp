// Features of the two camera images of a frame pair, their matches, and the matcher that finds
// them on the device and estimates the homography between the images.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/matcher.hpp"

namespace lumaweave {

struct ImageFeatures {
  int img_idx;                          // camera index (0 or 1); set by the producer
  cv::Size img_size;                    // size of the detection image
  std::vector<cv::KeyPoint> keypoints;  // on the host
  cuda::GpuMat descriptors;             // one row per keypoint, on the device

  std::vector<cv::KeyPoint> getKeypoints() { return keypoints; }
};

struct MatchesInfo {
  MatchesInfo() = default;
  MatchesInfo(const MatchesInfo& other) { *this = other; }
  MatchesInfo& operator=(const MatchesInfo& other);  // gives the copy its own homography

  int src_img_idx = -1;
  int dst_img_idx = -1;
  std::vector<cv::DMatch> matches;  // queryIdx: keypoint of image 0, trainIdx: keypoint of image 1
  std::vector<uchar> inliers_mask;  // one entry per match; non-zero: inlier of H
  int num_inliers = 0;
  cv::Mat H;                        // 3x3 CV_64F, centred image-0 coordinates to centred image-1 coordinates
  double confidence = 0;

  std::vector<cv::DMatch> getMatches() { return matches; }
  std::vector<uchar> getInliers() { return inliers_mask; }
};

class FastMatcher {
 public:
  FastMatcher(float match_conf, float ransac_threshold, int min_matches, int min_inliers);

  void set_conf(float match_conf) { match_conf_ = match_conf; }

  // Ratio-tested nearest-neighbour matches from image 0 to image 1 into matches_info.matches.
  void match(const std::vector<ImageFeatures>& features, MatchesInfo& matches_info);
  // RANSAC homography of the matches: H, inliers_mask, num_inliers, confidence.
  void refine(const std::vector<ImageFeatures>& features, MatchesInfo& matches_info);

 private:
  float match_conf_;
  float ransac_threshold_;
  int min_matches_;
  int min_inliers_;
  cv::Ptr<cuda::DescriptorMatcher> matcher_;
};

}  // namespace lumaweave
