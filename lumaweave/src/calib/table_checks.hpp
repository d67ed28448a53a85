// Checks of the pairwise match table before the estimators and adjusters read it, so that bad
// input ends in a cv::Exception instead of a read outside the keypoint lists.
#pragma once

#include <vector>

#include "lumaweave/fast_matchers.hpp"

namespace lumaweave {
namespace calibcheck {

// The table has num_images x num_images entries and every homography in it is a 3x3 matrix.
void checkTable(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches);

// Entry i -> j has one mask entry per match and its inlier matches name existing keypoints.
void checkInlierMatches(const std::vector<ImageFeatures>& features, const MatchesInfo& matches, int i, int j);

}  // namespace calibcheck
}  // namespace lumaweave
