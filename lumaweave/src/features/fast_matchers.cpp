/*
 * Matches two images' features. match keeps the ratio-test survivors of a 2-nearest-neighbour
 * device search. refine fits a RANSAC homography to those matches, counts inliers and sets a
 * confidence; when there are enough inliers, it refits the homography on the inliers alone.
 * Keypoints are measured from each image's centre. Both methods take exactly two feature sets,
 * query first, and refine reads the matches that match leaves in MatchesInfo.
 */
#include "lumaweave/fast_matchers.hpp"

#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include <opencv2/calib3d.hpp>

#include "logging/log.hpp"

namespace lumaweave {

namespace {

constexpr int kRansacIterations = 2000;
constexpr double kRansacConfidence = 0.995;

// Empty or nearly singular homographies (|det| below double epsilon) count as failures.
bool degenerate(const cv::Mat& H) {
  return H.empty() || std::abs(cv::determinant(H)) < std::numeric_limits<double>::epsilon();
}

// Moves the origin to the image centre: a keypoint at (100, 50) in a 640 x 480 image becomes
// (-220, -190).
cv::Point2f centred(const cv::KeyPoint& kp, const cv::Size& size) {
  return cv::Point2f(kp.pt.x - 0.5f * size.width, kp.pt.y - 0.5f * size.height);
}

// Source and destination points (1 x N, CV_32FC2) of the matches selected by take.
template <class Take>
void pointArrays(const std::vector<ImageFeatures>& features, const std::vector<cv::DMatch>& matches, int n,
                 Take take, cv::Mat& src, cv::Mat& dst) {
  // n must equal the number of matches take accepts; columns are filled left to right in match
  // order.
  src.create(1, n, CV_32FC2);
  dst.create(1, n, CV_32FC2);
  int j = 0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (!take(i)) continue;
    const cv::DMatch& m = matches[i];
    src.at<cv::Point2f>(0, j) = centred(features[0].keypoints[std::size_t(m.queryIdx)], features[0].img_size);
    dst.at<cv::Point2f>(0, j) = centred(features[1].keypoints[std::size_t(m.trainIdx)], features[1].img_size);
    ++j;
  }
}

}  // namespace

// Member-wise copy, except that H is cloned, so the copy does not share its data with other.
MatchesInfo& MatchesInfo::operator=(const MatchesInfo& other) {
  src_img_idx = other.src_img_idx;
  dst_img_idx = other.dst_img_idx;
  matches = other.matches;
  inliers_mask = other.inliers_mask;
  num_inliers = other.num_inliers;
  H = other.H.clone();
  confidence = other.confidence;
  return *this;
}

// The L2 device matcher is created once and reused for every pair.
FastMatcher::FastMatcher(float match_conf, float ransac_threshold, int min_matches, int min_inliers)
    : match_conf_(match_conf),
      ransac_threshold_(ransac_threshold),
      min_matches_(min_matches),
      min_inliers_(min_inliers),
      matcher_(cuda::DescriptorMatcher::createBFMatcher(cv::NORM_L2)) {}

void FastMatcher::match(const std::vector<ImageFeatures>& features, MatchesInfo& matches_info) {
  CV_Assert(features.size() == 2);
  matches_info.matches.clear();
  // No descriptors on either side: nothing to match (the matcher gives no candidates).
  std::vector<std::vector<cv::DMatch>> pairs;
  matcher_->knnMatch(features[0].descriptors, features[1].descriptors, pairs, 2);
  for (const auto& pair : pairs) {
    // A query with fewer than two neighbours cannot take the ratio test, so it is dropped.
    if (pair.size() < 2) continue;
    const cv::DMatch& m0 = pair[0];
    const cv::DMatch& m1 = pair[1];
    // Ratio test: with match_conf_ = 0.3, the best match is kept only if its distance is at most
    // 0.7 times the second best.
    if (m0.distance <= (1.f - match_conf_) * m1.distance) matches_info.matches.push_back(m0);
  }
  LW_OUT << "matches for 1->2: " << matches_info.matches.size() << std::endl;
}

void FastMatcher::refine(const std::vector<ImageFeatures>& features, MatchesInfo& matches_info) {
  CV_Assert(features.size() == 2);
  LW_OUT << "Refine transfrom..." << std::endl;
  const std::vector<cv::DMatch>& matches = matches_info.matches;
  // With too few matches, this returns and leaves H, inliers_mask, num_inliers and confidence as
  // they were.
  if (int(matches.size()) < min_matches_) {
    LW_OUT << "matches_info.matches.size() < " << min_matches_ << std::endl;
    return;
  }
  // A match naming a keypoint that does not exist would read outside the keypoint lists.
  for (const cv::DMatch& m : matches) {
    if (m.queryIdx < 0 || std::size_t(m.queryIdx) >= features[0].keypoints.size() || m.trainIdx < 0 ||
        std::size_t(m.trainIdx) >= features[1].keypoints.size())
      CV_Error(cv::Error::StsOutOfRange, "FastMatcher::refine: match " + std::to_string(m.queryIdx) + "->" +
                                             std::to_string(m.trainIdx) + " names a keypoint that does not exist");
  }

  cv::Mat src, dst;
  pointArrays(features, matches, int(matches.size()), [](std::size_t) { return true; }, src, dst);
  // Fills inliers_mask with one entry per match, which is later used both for counting and for
  // selecting points.
  cv::Mat H = cv::findHomography(src, dst, cv::RANSAC, double(ransac_threshold_), matches_info.inliers_mask,
                                 kRansacIterations, kRansacConfidence);
  if (degenerate(H)) {
    LW_OUT << "Homography failed." << std::endl;
    matches_info.H.release();  // a degenerate homography is no result to build on
    return;
  }
  matches_info.H = H;
  LW_OUT << "H:\n" << matches_info.H << std::endl;

  matches_info.num_inliers = 0;
  for (uchar v : matches_info.inliers_mask) matches_info.num_inliers += v ? 1 : 0;
  LW_OUT << "num_inliers: " << matches_info.num_inliers << std::endl;

  // Example: 40 inliers among 100 matches give 40 / (8 + 30), about 1.05.
  matches_info.confidence = matches_info.num_inliers / (8 + 0.3 * matches.size());
  // Kept as designed: a very high confidence is taken for an implausible one.
  if (matches_info.confidence > 3) matches_info.confidence = 0;
  LW_OUT << "confidence: " << matches_info.confidence << std::endl;

  // Below min_inliers_, the first homography and its confidence are kept without a refit.
  if (matches_info.num_inliers < min_inliers_) {
    LW_OUT << "matches_info.num_inliers < " << min_inliers_ << std::endl;
    return;
  }

  const std::vector<uchar>& mask = matches_info.inliers_mask;
  // The second fit uses only the inliers; num_inliers equals the mask's non-zero count, so it
  // sizes the arrays exactly.
  pointArrays(features, matches, matches_info.num_inliers, [&](std::size_t i) { return mask[i] != 0; }, src, dst);
  matches_info.H = cv::findHomography(src, dst, cv::RANSAC, double(ransac_threshold_), cv::noArray(),
                                      kRansacIterations, kRansacConfidence);
  if (degenerate(matches_info.H)) {
    LW_OUT << "Refine homography failed." << std::endl;
    matches_info.H.release();
  }
}

}  // namespace lumaweave
