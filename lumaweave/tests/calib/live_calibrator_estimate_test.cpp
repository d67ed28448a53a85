// Estimation of the live calibrator: pooling of the pairs' matches, the pooled
// confidence and the bundle adjustment threshold.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include "calib/live_calibrator_fixture.hpp"
#include "calib/live_calibrator_internal.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/fast_estimators.hpp"
#include "lumaweave/live_calibrator.hpp"

using namespace lumaweave;
using lwcalib::calibJson;
using lwcalib::has;
using lwcalib::relativeRotationError;
using lwcalib::rigSetup;
using lwtest::captureStdout;

namespace {

// Keypoints of size 5 at the given positions with no descriptors, which pooling and estimation do
// not read.
ImageFeatures pointFeatures(int idx, cv::Size size, const std::vector<cv::Point2f>& pts) {
  ImageFeatures f;
  f.img_idx = idx;
  f.img_size = size;
  for (const auto& p : pts) f.keypoints.emplace_back(p, 5.f);
  return f;
}

// Matches of camera 0's right half to camera 1 of the rig's ground truth, as
// SURF would find them on undistorted frames (0.3 px of noise), refined by the
// calibrator's matcher.
struct TruePair {
  // Both frames' keypoints, indexed alike: keypoint k of image 0 matches keypoint k of image 1.
  std::vector<ImageFeatures> features;
  // The single 0 -> 1 match record, after the matcher's refinement has filled its homography,
  // inliers and confidence.
  MatchesInfo info;
  // identical replaces the true projection by the point itself plus noise, which gives a
  // homography close to the identity.
  explicit TruePair(const lwrig::Rig& rig, bool identical = false) {
    const auto& cams = rig.cameras();
    const cv::Size size = rig.setup().frame_size;
    cv::Mat r0, r1;
    cams[0].R.convertTo(r0, CV_64F);
    cams[1].R.convertTo(r1, CV_64F);
    const cv::Matx33d K0 = cams[0].K(), K1 = cams[1].K(), R0 = r0, R1 = r1;
    // For cameras that only rotate, this maps a camera 0 pixel to its camera 1 pixel.
    const cv::Matx33d H = K1 * R1.t() * R0 * K0.inv();
    // A fixed seed keeps the noise, and so the counts the tests assert, the same on every run.
    cv::RNG rng(7);
    std::vector<cv::Point2f> p0, p1;
    // A grid over camera 0's right half, 15 px apart in y and 11 px in x (29 columns at width 640,
    // x from 320 to 628), stopping at 400 kept points.
    for (int y = 10; y < size.height - 10 && p0.size() < 400; y += 15)
      for (int x = size.width / 2; x < size.width - 10 && p0.size() < 400; x += 11) {
        const cv::Vec3d q = H * cv::Vec3d(x, y, 1);
        cv::Point2f to(float(q[0] / q[2] + rng.gaussian(0.3)), float(q[1] / q[2] + rng.gaussian(0.3)));
        if (identical) to = cv::Point2f(float(x + rng.gaussian(0.3)), float(y + rng.gaussian(0.3)));
        // Points projecting outside camera 1 are skipped before either list grows, so p0 and p1
        // stay index-aligned and the cap counts kept points only.
        if (to.x < 0 || to.y < 0 || to.x >= size.width || to.y >= size.height) continue;
        p0.emplace_back(float(x), float(y));
        p1.push_back(to);
      }
    features = {pointFeatures(0, size, p0), pointFeatures(1, size, p1)};
    // Identity matches with distance 1; the refinement decides which of them are inliers.
    for (int k = 0; k < int(p0.size()); ++k) info.matches.emplace_back(k, k, 1.f);
    FastMatcher matcher(0.5f, 3.f, 4, 4);
    captureStdout([&] { matcher.refine(features, info); });
  }
};

}  // namespace

// ------------------------------------------------------------------------------ pooling
TEST(LiveCalibratorPooling, KeepsInliersAndTheFirstMatchOfEachWholePixelInIdOrder) {
  const cv::Size size(640, 360);
  // Pair "a" (pooled first), then pair "b".
  std::vector<ImageFeatures> a = {pointFeatures(0, size, {{100.3f, 50.9f}, {-0.5f, 3.2f}, {7, 7}, {9, 9}}),
                                  pointFeatures(1, size, {{10, 10}, {11, 11}, {12, 12}, {13, 13}})};
  MatchesInfo ma;
  ma.matches = {{0, 0, 1.f}, {1, 1, 2.f}, {2, 2, 3.f}, {3, 3, 4.f}};
  ma.inliers_mask = {1, 1, 0};  // the last match lies beyond the mask: taken
  std::vector<ImageFeatures> b = {pointFeatures(0, size, {{100.7f, 50.2f}, {0.9f, 3.9f}, {7.5f, 7.5f}, {20, 20}}),
                                  pointFeatures(1, size, {{30, 30}, {31, 31}, {32, 32}, {33, 33}})};
  MatchesInfo mb;
  // Pair b matches keypoint k of image 0 to keypoint 3 - k of image 1.
  mb.matches = {{0, 3, 5.f}, {1, 2, 6.f}, {2, 1, 7.f}, {3, 0, 8.f}};
  mb.inliers_mask = {1, 1, 1, 1};

  // The pool starts as two empty images of the same size.
  std::vector<ImageFeatures> all = {pointFeatures(0, size, {}), pointFeatures(1, size, {})};
  MatchesInfo pooled;
  // The whole-pixel positions already pooled, carried across calls so a later pair skips points
  // pooled earlier.
  std::set<std::pair<int, int>> seen;
  poolMatches(a, ma, all, pooled, seen);
  // From a, matches 0, 1 and 3 are taken and 2 is an outlier; from b, (100.7, 50.2) and (0.9, 3.9)
  // fall on (100, 50) and (0, 3) already seen, while (7.5, 7.5) is new because a's (7, 7) was
  // never pooled, and so is (20, 20); they follow b's match order, so image 1 gets 31 before 30.
  poolMatches(b, mb, all, pooled, seen);

  // a: (100, 50), (0, 3) [from -0.5 by truncation], (9, 9); b: (7, 7) [a's was
  // an outlier], (20, 20).
  const std::vector<cv::Point2f> expect0 = {{100.3f, 50.9f}, {-0.5f, 3.2f}, {9, 9}, {7.5f, 7.5f}, {20, 20}};
  const std::vector<cv::Point2f> expect1 = {{10, 10}, {11, 11}, {13, 13}, {31, 31}, {30, 30}};
  const std::vector<float> distances = {1, 2, 4, 7, 8};
  ASSERT_EQ(pooled.matches.size(), expect0.size());
  ASSERT_EQ(all[0].keypoints.size(), expect0.size());
  for (std::size_t k = 0; k < expect0.size(); ++k) {
    // Pooled matches are renumbered, so match k joins keypoint k of both pooled images.
    EXPECT_EQ(pooled.matches[k].queryIdx, int(k));
    EXPECT_EQ(pooled.matches[k].trainIdx, int(k));
    EXPECT_EQ(pooled.matches[k].distance, distances[k]);
    EXPECT_EQ(all[0].keypoints[k].pt, expect0[k]);
    EXPECT_EQ(all[1].keypoints[k].pt, expect1[k]);
  }
  // The key of (-0.5, 3.2) is (0, 3): the conversion truncates toward zero.
  EXPECT_TRUE(seen.count({0, 3}));
  // The pool carries no mask, so every pooled match counts as an inlier.
  EXPECT_TRUE(pooled.inliers_mask.empty());

  // A pair of other images does not belong to the pool.
  std::vector<ImageFeatures> other = b;
  other[1].img_size = cv::Size(320, 180);
  other[0].keypoints[3].pt = cv::Point2f(50, 60);  // a new position: reaches the check
  try {
    poolMatches(other, mb, all, pooled, seen);
    // Reached only if the size check did not fire.
    ADD_FAILURE() << "no assertion";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert);
    // The message names the failing CV_Assert condition.
    EXPECT_TRUE(has(e.err, "all_features[1].img_size == features[1].img_size")) << e.err;
  }
}

TEST(LiveCalibratorPooling, AThirdPairOfTheSameFramesAddsNothing) {
  const lwrig::Rig rig(rigSetup(cv::Size(640, 360)));
  const auto pairs = lwcalib::renderPairs(rig);
  // Adjustment and wave correction are off, so the result is the initial estimate and can be
  // checked exactly below.
  LiveCalibrator calib(LiveCalibrator::Settings(calibJson("", "",
                                                          ", \"bundle_adjust\": \"no\", \"wave_correct\": false, "
                                                          "\"detect_scale\": 0.75")));
  // Runs an estimate and reads the number after "All matches: " (13 characters) from its log, or
  // -1 when that line is missing.
  auto pooled = [&] {
    cv::Mat visual;
    const std::string log = captureStdout([&] { calib.estimate(visual); });
    const auto at = log.find("All matches: ");
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + 13));
  };
  // No pairs: nothing to refine, the picture is not written.
  cv::Mat untouched(3, 3, CV_8UC1, cv::Scalar(9));
  std::string log = captureStdout([&] { EXPECT_FALSE(calib.estimate(untouched)); });
  // These lines must appear in this order, one right after another.
  EXPECT_TRUE(has(log,
                  "All matches: 0\nRefine all matches...\nRefine "
                  "transfrom...\nmatches_info.matches.size() < 4"))
      << log;
  EXPECT_TRUE(has(log, "Too less refined matches for estimation!")) << log;
  // A failed estimate leaves the output image as it was.
  EXPECT_EQ(untouched.size(), cv::Size(3, 3));

  ASSERT_TRUE(calib.add_frame(pairs[0], "m"));
  ASSERT_TRUE(calib.add_frame(pairs[1], "n"));
  const int two = pooled();
  ASSERT_TRUE(calib.add_frame(pairs[0], "a"));  // pooled first now, the same keypoints as "m"
  // Every keypoint of "a" lands on a whole pixel already seen for "m", so the count does not grow.
  EXPECT_EQ(pooled(), two);
  // What remains, "m" and "a", pools like a single pair.
  ASSERT_TRUE(calib.remove_frame("n"));
  const int one = pooled();
  EXPECT_GT(one, 5);
  // The second scene adds points the first did not have.
  EXPECT_GT(two, one);

  // Without adjustment and wave correction the initial estimate is installed as
  // it is: one focal, camera 0 the reference, centred principal points,
  // single-precision rotations, at the detection size (640 x 360 scaled by
  // 0.75).
  ASSERT_TRUE(calib.add_frame(pairs[1], "n"));
  cv::Mat visual;
  log = captureStdout([&] { EXPECT_TRUE(calib.estimate(visual)); });
  EXPECT_FALSE(has(log, "Adjust cameras transform")) << log;
  EXPECT_FALSE(has(log, "wave correction")) << log;
  const std::string file = lwtest::tempDir("calib_initial") + "/initial.yml";
  ASSERT_TRUE(calib.save(file));
  std::vector<cv::detail::CameraParams> cams;
  cv::Size size;
  ASSERT_TRUE(load_camera_params(file, cams, size));
  // 640 x 360 scaled by 0.75 gives 480 x 270.
  EXPECT_EQ(size, cv::Size(480, 270));
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0].R.type(), CV_32F);
  EXPECT_EQ(cams[1].R.type(), CV_32F);
  // Camera 0 is exactly the identity, not just close to it.
  EXPECT_EQ(cv::norm(cams[0].R, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 0);
  EXPECT_EQ(cams[0].focal, cams[1].focal);
  for (const auto& cam : cams) {
    // Half of 480 x 270.
    EXPECT_EQ(cam.ppx, 240);
    EXPECT_EQ(cam.ppy, 135);
  }
}

// ------------------------------------------------------------------------------ confidence
TEST(LiveCalibratorEstimation, PooledPairKeepsItsUnclampedConfidenceUnlessNearIdentity) {
  const lwrig::Rig rig(rigSetup(cv::Size(640, 360)));
  TruePair pair(rig);
  // The grid reached its 400 point cap, and the refinement kept every point as an inlier.
  ASSERT_EQ(pair.info.matches.size(), 400u);
  ASSERT_EQ(pair.info.num_inliers, 400);
  EXPECT_EQ(pair.info.confidence,
            0);  // 400 / 128 > 3: stored as 0 by the matcher
  captureStdout([&] { unclampPooledConfidence(pair.info, cv::Size(640, 360)); });
  // The unclamped confidence is inliers / (8 + 0.3 * inliers): 400 / (8 + 120) = 3.125.
  EXPECT_DOUBLE_EQ(pair.info.confidence, 400 / (8 + 0.3 * 400));

  TruePair same(rig, true);
  ASSERT_EQ(same.info.num_inliers, int(same.info.matches.size()));
  // The noisy self-matches give a homography within the limit; the real pair's is not.
  EXPECT_TRUE(nearIdentity(same.info.H, cv::Size(640, 360)));
  EXPECT_FALSE(nearIdentity(pair.info.H, cv::Size(640, 360)));
  unclampPooledConfidence(same.info, cv::Size(640, 360));
  // Near the identity the confidence stays at the matcher's 0.
  EXPECT_EQ(same.info.confidence, 0);

  // Only the kept confidence gives the adjuster (threshold 1) a pair to work
  // on.
  HomographyBasedEstimator estimator(false);
  BundleAdjusterReproj adjuster;
  std::vector<cv::detail::CameraParams> cameras;
  // The copy keeps the matcher's stored 0, below the threshold, so the pair cannot be adjusted.
  MatchesInfo clamped = pair.info;
  clamped.confidence = 0;
  std::string log = captureStdout(
      [&] { EXPECT_FALSE(estimateCameras(pair.features, clamped, 5, estimator, &adjuster, true, cameras)); });
  EXPECT_TRUE(has(log, "Failed to adjust camera params!")) << log;
  // A failed estimate writes nothing into the camera vector.
  EXPECT_TRUE(cameras.empty());
  log = captureStdout(
      [&] { EXPECT_TRUE(estimateCameras(pair.features, pair.info, 5, estimator, &adjuster, true, cameras)); });
  ASSERT_EQ(cameras.size(), 2u) << log;
  // Error in degrees between the estimated and the true relative rotation.
  EXPECT_LT(relativeRotationError(cameras, rig.cameras()), 0.05);
  // 1% of the diagonal (7.34 px for 640 x 360) is the limit of "close to the
  // identity".
  cv::Mat shift = cv::Mat::eye(3, 3, CV_64F);
  // 7.3 px lies under the 7.34 px limit and 7.4 px above it.
  shift.at<double>(0, 2) = 7.3;
  EXPECT_TRUE(nearIdentity(shift, cv::Size(640, 360)));
  shift.at<double>(0, 2) = 7.4;
  EXPECT_FALSE(nearIdentity(shift, cv::Size(640, 360)));
}

// A pair whose confidence equals the threshold is left out of adjustment; only a strictly greater
// one is used.
TEST(LiveCalibratorEstimation, PairAtExactlyTheThresholdIsNotAdjustedAndNothingIsWritten) {
  const lwrig::Rig rig(rigSetup(cv::Size(640, 360)));
  TruePair pair(rig);
  // Set by hand so it sits exactly on the threshold set below.
  pair.info.confidence = 1.5;
  HomographyBasedEstimator estimator(false);
  BundleAdjusterReproj adjuster;

  std::vector<cv::detail::CameraParams> cameras(3);  // a sentinel the failure must leave alone
  adjuster.setConfThresh(1.5);
  std::string log = captureStdout(
      [&] { EXPECT_FALSE(estimateCameras(pair.features, pair.info, 5, estimator, &adjuster, true, cameras)); });
  EXPECT_TRUE(has(log, "Failed to adjust camera params!")) << log;
  // The adjuster never ran, so no final error was printed.
  EXPECT_FALSE(has(log, "Bundle adjustment, final RMS error")) << log;
  // The three sentinel cameras are still there.
  EXPECT_EQ(cameras.size(), 3u);

  // The largest double below 1.5, so the pair's 1.5 now lies strictly above the threshold.
  adjuster.setConfThresh(std::nextafter(1.5, 0.0));
  log = captureStdout(
      [&] { EXPECT_TRUE(estimateCameras(pair.features, pair.info, 5, estimator, &adjuster, true, cameras)); });
  EXPECT_TRUE(has(log, "Adjusted camera transform #1:")) << log;
  EXPECT_TRUE(has(log, "Corrected camera transform #1:")) << log;
  ASSERT_EQ(cameras.size(), 2u);
  // Rotations come back in single precision.
  EXPECT_EQ(cameras[0].R.type(), CV_32F);
  EXPECT_LT(relativeRotationError(cameras, rig.cameras()), 0.05);
  // Within 0.2 % of the rig's focal.
  EXPECT_NEAR(cameras[0].focal, rig.cameras()[0].focal, 0.002 * rig.cameras()[0].focal);

  // The same inputs through OpenCV's estimator, adjuster and wave correction.
  std::vector<cv::detail::ImageFeatures> cv_features(2);
  for (int i = 0; i < 2; ++i) {
    cv_features[i].img_idx = i;
    cv_features[i].img_size = pair.features[i].img_size;
    cv_features[i].keypoints = pair.features[i].keypoints;
  }
  // OpenCV reads the pair from a 2 x 2 table indexed src * 2 + dst; entries 0 and 3 stay empty.
  std::vector<cv::detail::MatchesInfo> table(4);
  table[1].src_img_idx = 0;
  table[1].dst_img_idx = 1;
  table[1].matches = pair.info.matches;
  table[1].inliers_mask = pair.info.inliers_mask;
  table[1].num_inliers = pair.info.num_inliers;
  // Cloned so the table entry shares no data with the pair record.
  table[1].H = pair.info.H.clone();
  table[1].confidence = pair.info.confidence;
  table[2] = table[1];
  table[2].src_img_idx = 1;
  table[2].dst_img_idx = 0;
  // The reverse entry carries the inverse homography and the matches with query and train swapped.
  table[2].H = pair.info.H.inv();
  for (auto& m : table[2].matches) std::swap(m.queryIdx, m.trainIdx);
  std::vector<cv::detail::CameraParams> expected;
  cv::detail::HomographyBasedEstimator cv_estimator(false);
  ASSERT_TRUE(cv_estimator(cv_features, table, expected));
  // Converted to single precision before adjusting, as ours are.
  for (auto& cam : expected) cam.R.convertTo(cam.R, CV_32F);
  cv::detail::BundleAdjusterReproj cv_adjuster;
  cv_adjuster.setConfThresh(std::nextafter(1.5, 0.0));
  ASSERT_TRUE(cv_adjuster(cv_features, table, expected));
  std::vector<cv::Mat> rmats = {expected[0].R.clone(), expected[1].R.clone()};
  // Horizontal wave correction on copies of the adjusted rotations, to compare with ours after
  // their correction step.
  cv::detail::waveCorrect(rmats, cv::detail::WAVE_CORRECT_HORIZ);
  for (int i = 0; i < 2; ++i) {
    // Focals within 0.1 %, principal points within 0.05 px, rotations within 1e-4.
    EXPECT_NEAR(cameras[i].focal, expected[i].focal, 1e-3 * expected[i].focal);
    EXPECT_NEAR(cameras[i].ppx, expected[i].ppx, 0.05);
    EXPECT_NEAR(cameras[i].ppy, expected[i].ppy, 0.05);
    EXPECT_LT(cv::norm(cameras[i].R, rmats[i], cv::NORM_INF), 1e-4);
  }
}
