/*
 * Validates the pairwise match table before estimators read it, throwing cv::Exception with the
 * sizes or indices at fault. checkTable checks the whole table's shape and homography types.
 * checkInlierMatches checks one i->j entry and indexes features by i and j, so the caller must
 * keep both in range.
 */
#include "calib/table_checks.hpp"

#include <string>

namespace lumaweave {
namespace calibcheck {

void checkTable(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches) {
  const std::size_t n = features.size();
  // The table is a full square with the diagonal included: 3 images need 9 entries.
  if (pairwise_matches.size() != n * n)
    CV_Error(cv::Error::StsBadArg, "pairwise match table has " + std::to_string(pairwise_matches.size()) +
                                       " entries for " + std::to_string(n) + " images");
  for (const MatchesInfo& m : pairwise_matches) {
    // An empty H stands for a pair with no homography and passes. Only non-empty ones must be 3x3
    // single-channel float or double.
    if (m.H.empty()) continue;
    if (m.H.rows != 3 || m.H.cols != 3 || m.H.channels() != 1 || (m.H.depth() != CV_64F && m.H.depth() != CV_32F))
      CV_Error(cv::Error::StsBadArg, "pairwise homography must be a 3x3 floating-point matrix");
  }
}

void checkInlierMatches(const std::vector<ImageFeatures>& features, const MatchesInfo& matches, int i, int j) {
  if (matches.inliers_mask.size() != matches.matches.size())
    CV_Error(cv::Error::StsBadArg, "pair " + std::to_string(i) + "->" + std::to_string(j) + " has " +
                                       std::to_string(matches.inliers_mask.size()) + " inlier mask entries for " +
                                       std::to_string(matches.matches.size()) + " matches");
  const std::size_t n1 = features[std::size_t(i)].keypoints.size();
  const std::size_t n2 = features[std::size_t(j)].keypoints.size();
  for (std::size_t k = 0; k < matches.matches.size(); ++k) {
    // Only inlier matches are checked; an outlier may name any index.
    if (!matches.inliers_mask[k]) continue;
    const cv::DMatch& m = matches.matches[k];
    // queryIdx indexes image i's keypoints and trainIdx image j's. A negative index is rejected
    // before the size_t cast could wrap it to a huge value.
    if (m.queryIdx < 0 || std::size_t(m.queryIdx) >= n1 || m.trainIdx < 0 || std::size_t(m.trainIdx) >= n2)
      CV_Error(cv::Error::StsOutOfRange, "pair " + std::to_string(i) + "->" + std::to_string(j) + ": match " +
                                             std::to_string(m.queryIdx) + "->" + std::to_string(m.trainIdx) +
                                             " names a keypoint that does not exist");
  }
}

}  // namespace calibcheck
}  // namespace lumaweave
