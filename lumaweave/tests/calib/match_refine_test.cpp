// Sub-pixel alignment of a pair's inlier matches: on a real photograph seen
// through a known perspective change, keypoints found a pixel or so off are
// moved onto the true correspondence; matches that cannot be aligned leave the
// inliers, and a pair without texture is left as it was.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "calib/live_calibrator_fixture.hpp"
#include "calib/live_calibrator_internal.hpp"

using namespace lumaweave;

namespace {

cv::Point2d apply(const cv::Matx33d& H, const cv::Point2d& p) {
  const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
  return cv::Point2d(q[0] / q[2], q[1] / q[2]);
}

struct Pair {
  cv::Mat grey0, grey1;
  cv::Matx33d H;  // pixel coordinates, camera 0 -> camera 1
  std::vector<ImageFeatures> features{2};
  MatchesInfo info;
  std::vector<cv::Point2d> truth;  // camera-1 position of each match
};

// A turn of the camera about its vertical axis (focal 400 px), and corners of
// camera 0 matched to their true camera-1 positions plus up to 1.5 px of error.
Pair makePair(const cv::Mat& photo) {
  Pair p;
  const cv::Size size(400, 300);
  cv::Mat grey;
  cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
  p.grey0 = grey(cv::Rect(cv::Point(100, 100), size)).clone();
  const double f = 400, a = 12 * CV_PI / 180;
  const cv::Matx33d K(f, 0, 0.5 * (size.width - 1), 0, f, 0.5 * (size.height - 1), 0, 0, 1);
  const cv::Matx33d R(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
  p.H = K * R * K.inv();
  cv::warpPerspective(p.grey0, p.grey1, cv::Mat(p.H), size, cv::INTER_LINEAR, cv::BORDER_REFLECT);

  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(p.grey0, corners, 200, 0.01, 8);
  for (int i = 0; i < 2; ++i) {
    p.features[i].img_idx = i;
    p.features[i].img_size = size;
  }
  for (std::size_t k = 0; k < corners.size(); ++k) {
    const cv::Point2d t = apply(p.H, cv::Point2d(corners[k]));
    if (t.x < 15 || t.y < 15 || t.x > size.width - 16 || t.y > size.height - 16) continue;
    if (corners[k].x < 15 || corners[k].y < 15 || corners[k].x > size.width - 16 || corners[k].y > size.height - 16)
      continue;
    const double e = 1.5 * std::sin(1.7 * double(k)), g = 1.5 * std::cos(2.3 * double(k));
    const int idx = int(p.truth.size());
    p.features[0].keypoints.emplace_back(corners[k], 20.f);
    p.features[1].keypoints.emplace_back(cv::Point2f(float(t.x + e), float(t.y + g)), 20.f);
    p.info.matches.emplace_back(idx, idx, 0.f);
    p.truth.push_back(t);
  }
  p.info.inliers_mask.assign(p.info.matches.size(), 1);
  p.info.num_inliers = int(p.info.matches.size());
  // The matcher's homography is on centred coordinates, and a little off.
  const cv::Matx33d C(1, 0, -0.5 * size.width, 0, 1, -0.5 * size.height, 0, 0, 1);
  const cv::Matx33d off(1.002, 0.001, 0.8, -0.001, 0.998, -0.6, 0, 0, 1);
  p.info.H = cv::Mat(off * C * p.H * C.inv());
  return p;
}

}  // namespace

TEST(MatchAlignment, MovesKeypointsOntoTheTrueCorrespondence) {
  Pair p = makePair(lwcalib::photo("graf1.png"));
  const int n = int(p.truth.size());
  ASSERT_GT(n, 80);
  const int moved = refineMatchPositions(p.grey0, p.grey1, p.features, p.info, 5);
  EXPECT_GE(moved, n * 8 / 10);
  EXPECT_EQ(p.info.num_inliers, moved);
  std::vector<double> before, after;
  for (int k = 0; k < n; ++k) {
    const double e = cv::norm(cv::Point2d(p.features[1].keypoints[std::size_t(k)].pt) - p.truth[std::size_t(k)]);
    if (p.info.inliers_mask[std::size_t(k)])
      after.push_back(e);
    else
      EXPECT_GT(e, 0.0);  // dropped ones keep their position
  }
  ASSERT_EQ(int(after.size()), moved);
  std::sort(after.begin(), after.end());
  EXPECT_LT(after[after.size() / 2], 0.05);
  EXPECT_LT(after[after.size() * 9 / 10], 0.15);
  EXPECT_EQ(p.info.matches.size(), std::size_t(n));  // matches themselves stay
}

TEST(MatchAlignment, LeavesWhatItCannotAlign) {
  const Pair textured = makePair(lwcalib::photo("graf1.png"));

  // No texture: nothing settles, the pair stays as found.
  Pair flat = textured;
  flat.grey0 = cv::Mat(textured.grey0.size(), CV_8UC1, cv::Scalar(90));
  flat.grey1 = flat.grey0.clone();
  EXPECT_EQ(refineMatchPositions(flat.grey0, flat.grey1, flat.features, flat.info, 5), 0);
  EXPECT_EQ(flat.info.num_inliers, textured.info.num_inliers);
  EXPECT_EQ(flat.info.inliers_mask, textured.info.inliers_mask);
  for (std::size_t k = 0; k < flat.truth.size(); ++k)
    EXPECT_EQ(flat.features[1].keypoints[k].pt, textured.features[1].keypoints[k].pt);

  // Fewer alignments than required: unchanged as well.
  Pair few = textured;
  EXPECT_EQ(refineMatchPositions(few.grey0, few.grey1, few.features, few.info, 100000), 0);
  EXPECT_EQ(few.info.num_inliers, textured.info.num_inliers);

  // No homography: nothing to align through.
  Pair none = textured;
  none.info.H.release();
  EXPECT_EQ(refineMatchPositions(none.grey0, none.grey1, none.features, none.info, 5), 0);

  // A camera-1 keypoint two inliers share cannot follow both: both leave the inliers.
  Pair shared = textured;
  shared.info.matches[1].trainIdx = shared.info.matches[0].trainIdx;
  EXPECT_GT(refineMatchPositions(shared.grey0, shared.grey1, shared.features, shared.info, 5), 0);
  EXPECT_FALSE(shared.info.inliers_mask[0]);
  EXPECT_FALSE(shared.info.inliers_mask[1]);

  // A match naming a keypoint that does not exist is refused.
  Pair bad = textured;
  bad.info.matches[0].trainIdx = int(bad.features[1].keypoints.size());
  EXPECT_THROW(refineMatchPositions(bad.grey0, bad.grey1, bad.features, bad.info, 5), cv::Exception);
}
