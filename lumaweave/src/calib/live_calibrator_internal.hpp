// Internal: the steps of the live calibrator that work on plain values, so they
// can be checked on their own.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>
#include <set>
#include <utility>
#include <vector>

#include "lumaweave/fast_matchers.hpp"

namespace lumaweave {

class Estimator;
class BundleAdjusterBase;

// An OpenCV assertion (cv::Exception, code -215) carrying `text` as its
// expression, for checks whose C++ form differs from the expression it reports
// (signed/unsigned comparisons).
#define LW_CALIB_ASSERT(cond, text)                                                  \
  do {                                                                               \
    if (!(cond)) cv::error(cv::Error::StsAssert, text, CV_Func, __FILE__, __LINE__); \
  } while (0)

// Appends the inlier matches of one pair to the pooled set. A match whose
// camera-0 keypoint falls on a whole-pixel position already pooled is dropped:
// the first pair in id order wins.
void poolMatches(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info,
                 std::vector<ImageFeatures>& all_features, MatchesInfo& all_matches_info,
                 std::set<std::pair<int, int>>& all_matches_set);

// Moves the camera-1 keypoint of each inlier match to where the image around
// it aligns with the camera-0 patch around its partner (through the local shape
// of matches_info.H, centred coordinates). Inliers whose alignment does not
// settle are dropped from the inlier mask; num_inliers is updated. When fewer
// than min_inliers settle, nothing changes. Returns the number moved (0 when
// nothing changed). grey0/grey1: CV_8UC1 of the feature sets' image sizes.
int refineMatchPositions(const cv::Mat& grey0, const cv::Mat& grey1, std::vector<ImageFeatures>& features,
                         MatchesInfo& matches_info, int min_inliers);

// Whether H (centred coordinates of image_size) moves no corner of the image by
// more than 1% of its diagonal: what two identical images give.
bool nearIdentity(const cv::Mat& H, const cv::Size& image_size);

// The pooled pair's confidence. The matcher stores a confidence above 3 as 0 to
// reject two identical images; pooled matches are nearly all inliers and often
// exceed 3, so the pooled pair keeps its unclamped value unless its homography
// is close to the identity.
void unclampPooledConfidence(MatchesInfo& pooled, const cv::Size& image_size);

// Focal lengths and rotations of the pair from its refined matches: homography
// estimation, bundle adjustment (when adjuster is set) and horizontal wave
// correction. cameras is written only on success.
bool estimateCameras(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info, int min_matches,
                     Estimator& estimator, BundleAdjusterBase* adjuster, bool wave_correct,
                     std::vector<cv::detail::CameraParams>& cameras);

}  // namespace lumaweave
