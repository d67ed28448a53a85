// The pair table, spanning tree, focal estimation and the two camera estimators, against OpenCV's
// cv::detail estimators fed the same features and matches of a real pair.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/stitching/detail/autocalib.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include "calib/estimation_fixture.hpp"

using namespace lumaweave;
using namespace calibtest;

namespace {

// Two features with image indices 0 and 1 and the given sizes but no keypoints, which is all the
// size-based focal fallback reads.
std::vector<ImageFeatures> sizedFeatures(cv::Size a, cv::Size b) {
  std::vector<ImageFeatures> f(2);
  f[0].img_idx = 0;
  f[0].img_size = a;
  f[1].img_idx = 1;
  f[1].img_size = b;
  return f;
}

}  // namespace

// Guards the shared real pair: the later comparisons only mean something when its homography
// exists and has many inliers.
TEST(Estimators, RealPairIsUsable) {
  const EstimationPair& p = estimationPair();
  // Printed for inspection only; nothing is asserted on these numbers.
  std::cout << "  keypoints " << p.features[0].keypoints.size() << " / " << p.features[1].keypoints.size()
            << ", matches " << p.pair.matches.size() << ", inliers " << p.pair.num_inliers << ", confidence "
            << p.pair.confidence << std::endl;
  ASSERT_FALSE(p.pair.H.empty());
  EXPECT_GT(p.pair.num_inliers, 100);
  EXPECT_GT(p.pair.confidence, 1.0);  // above the adjusters' default threshold
}

// pairMatches expands the single pair record into the 2 x 2 table indexed src * 2 + dst, printing
// one line for each off-diagonal entry it fills: 1 for 0 -> 1 and 2 for 1 -> 0.
TEST(Estimators, PairMatchesBuildsTheFourEntryTable) {
  const EstimationPair& p = estimationPair();
  std::vector<MatchesInfo> table;
  const std::string out = lwtest::captureStdout([&] { pairMatches(p.features, p.pair, table); });
  EXPECT_EQ(out, "pairwise_matches 1 : 0 -> 1\npairwise_matches 2 : 1 -> 0\n");

  // The reference is the same pair expanded into OpenCV's own MatchesInfo table, so every field
  // below is compared exactly, not within a tolerance.
  const std::vector<cv::detail::MatchesInfo> want = detailTable(p.pair);
  ASSERT_EQ(table.size(), 4u);
  // All four entries are checked, so the empty diagonal entries 0 and 3 must match the reference's
  // empty ones too.
  for (int e = 0; e < 4; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(table[e].src_img_idx, want[e].src_img_idx);
    EXPECT_EQ(table[e].dst_img_idx, want[e].dst_img_idx);
    EXPECT_EQ(table[e].num_inliers, want[e].num_inliers);
    EXPECT_EQ(table[e].confidence, want[e].confidence);
    EXPECT_EQ(table[e].inliers_mask, want[e].inliers_mask);
    ASSERT_EQ(table[e].matches.size(), want[e].matches.size());
    for (std::size_t k = 0; k < want[e].matches.size(); ++k) {
      EXPECT_EQ(table[e].matches[k].queryIdx, want[e].matches[k].queryIdx);
      EXPECT_EQ(table[e].matches[k].trainIdx, want[e].matches[k].trainIdx);
    }
    ASSERT_EQ(table[e].H.empty(), want[e].H.empty());
    if (!want[e].H.empty()) {
      // A zero infinity-norm distance demands each homography, the inverse in entry 2 included,
      // equal the reference's to the last bit.
      EXPECT_EQ(cv::norm(table[e].H, want[e].H, cv::NORM_INF), 0.0);
    }
  }
  // The table owns its homographies: changing the pair record afterwards leaves it alone.
  EXPECT_NE(table[1].H.data, p.pair.H.data);
}

// The table layout is fixed at two images, so three features (image 0 repeated) or none at all
// must raise a cv::Exception instead of building a wrongly sized table.
TEST(Estimators, PairMatchesRefusesAnotherImageCount) {
  const EstimationPair& p = estimationPair();
  std::vector<MatchesInfo> table;
  std::vector<ImageFeatures> three = p.features;
  three.push_back(p.features[0]);
  EXPECT_THROW(pairMatches(three, p.pair, table), cv::Exception);
  EXPECT_THROW(pairMatches({}, p.pair, table), cv::Exception);
}

// Each direction of the pair becomes one tree edge weighted by the inlier count, and with only two
// nodes both are reported as centres.
TEST(Estimators, SpanningTreeOfThePairHasBothCentres) {
  const EstimationPair& p = estimationPair();
  const std::vector<MatchesInfo> table = ourTable(p);
  cv::detail::Graph tree;
  std::vector<int> centers;
  findMaxSpanningTree(2, table, tree, centers);
  EXPECT_EQ(centers, (std::vector<int>{0, 1}));
  int edges = 0;
  // forEach visits directed edges, so the two directions of the single pair are counted
  // separately.
  tree.forEach([&](const cv::detail::GraphEdge& e) {
    ++edges;
    EXPECT_EQ(e.weight, float(p.pair.num_inliers));
  });
  EXPECT_EQ(edges, 2);  // 0 -> 1 and 1 -> 0

  // OpenCV's spanning tree on the same table picks the same centres.
  cv::detail::Graph cv_tree;
  std::vector<int> cv_centers;
  // Fed the table OpenCV itself would build for the same pair, so a difference in centres points
  // at our tree rather than at the input.
  cv::detail::findMaxSpanningTree(2, detailTable(p.pair), cv_tree, cv_centers);
  EXPECT_EQ(centers, cv_centers);
}

// estimateFocal takes the geometric mean of the two focals each direction's homography yields,
// then the mean of those two values, and gives it to both cameras.
TEST(Estimators, FocalIsTheMeanOfBothDirections) {
  const EstimationPair& p = estimationPair();
  const std::vector<MatchesInfo> table = ourTable(p);
  std::vector<double> focals;
  ASSERT_TRUE(estimateFocal(p.features, table, focals));
  double f0, f1, g0, g1;
  bool ok[4];
  cv::detail::focalsFromHomography(table[1].H, f0, f1, ok[0], ok[1]);
  cv::detail::focalsFromHomography(table[2].H, g0, g1, ok[2], ok[3]);
  // If either direction failed to give a focal, the expected value below would not describe what
  // estimateFocal averaged.
  ASSERT_TRUE(ok[0] && ok[1] && ok[2] && ok[3]);
  const double mean = 0.5 * (std::sqrt(f0 * f1) + std::sqrt(g0 * g1));
  ASSERT_EQ(focals.size(), 2u);
  EXPECT_DOUBLE_EQ(focals[0], mean);
  EXPECT_DOUBLE_EQ(focals[1], mean);
  std::cout << "  estimated focal " << focals[0] << ", rig focal " << p.truth[0].focal << std::endl;
  // The real data must also land within 5 % of the rig's known focal, not just agree with OpenCV.
  EXPECT_NEAR(focals[0], p.truth[0].focal, 0.05 * p.truth[0].focal);
}

// The pair has one match but no homography, as a failed pair would.
TEST(Estimators, WithoutHomographyEverythingFallsBack) {
  // A pair whose homography failed: no tree edges, both centres, the size-based focal guess.
  const std::vector<ImageFeatures> features = sizedFeatures(cv::Size(960, 540), cv::Size(960, 540));
  MatchesInfo failed;
  failed.matches = {cv::DMatch(0, 0, 1.f)};
  std::vector<MatchesInfo> table;
  // The 1 -> 0 entry is the inverse of a homography that does not exist, so it stays empty.
  pairMatches(features, failed, table);
  EXPECT_TRUE(table[2].H.empty());

  cv::detail::Graph tree;
  std::vector<int> centers;
  // With no homography there are no edges, yet both images still come back as centres.
  findMaxSpanningTree(2, table, tree, centers);
  EXPECT_EQ(centers, (std::vector<int>{0, 1}));

  std::vector<double> focals;
  bool ok = true;
  const std::string out = lwtest::captureStdout([&] { ok = estimateFocal(features, table, focals); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "Can't estimate focal length, will use naive approach\n");
  // The fallback is the mean of width + height over the images: (960 + 540 + 960 + 540) / 2 = 1500
  // for each camera.
  EXPECT_EQ(focals, (std::vector<double>{1500., 1500.}));

  // The estimator gives up and leaves the cameras as they were.
  std::vector<cv::detail::CameraParams> cameras(2);
  cameras[1].focal = 123;
  // false means focals are not known, so the estimator must run the failing focal estimation and
  // return false before writing to the cameras.
  HomographyBasedEstimator estimator(false);
  const std::string est_out = lwtest::captureStdout([&] { ok = estimator(features, table, cameras); });
  EXPECT_FALSE(ok);
  // Searched for rather than compared whole, since the focal fallback message is printed too.
  EXPECT_NE(est_out.find("Failed estimate focal\n"), std::string::npos);
  // The sentinel 123 shows the cameras were not overwritten.
  EXPECT_EQ(cameras[1].focal, 123.);
}

TEST(Estimators, FocalFallbackAveragesDifferentSizes) {
  const std::vector<ImageFeatures> features = sizedFeatures(cv::Size(640, 480), cv::Size(800, 600));
  // Four default entries carry no homography, which forces the fallback: (640 + 480 + 800 + 600) /
  // 2 = 1260.
  std::vector<MatchesInfo> table(4);
  std::vector<double> focals;
  EXPECT_FALSE(estimateFocal(features, table, focals));
  EXPECT_EQ(focals, (std::vector<double>{1260., 1260.}));
}

TEST(Estimators, HomographyBasedEqualsOpenCV) {
  const EstimationPair& p = estimationPair();
  const std::vector<MatchesInfo> table = ourTable(p);
  // Runs once with the focals estimated from the table and once with them given in the cameras.
  for (bool focals_known : {false, true}) {
    SCOPED_TRACE(focals_known);
    std::vector<cv::detail::CameraParams> ours, theirs;
    if (focals_known) {
      // Known intrinsics (the rig's), off-centre principal point, rotations to be estimated.
      ours = p.truth;
      for (auto& c : ours) {
        // The principal point is moved off the centre so the estimator must use the cameras' own
        // ppx and ppy.
        c.ppx += 7;
        c.ppy -= 4;
        c.R = cv::Mat::eye(3, 3, CV_64F);
      }
      // Copied before our estimator runs, so OpenCV starts from the same cameras.
      theirs = ours;
    }
    HomographyBasedEstimator estimator(focals_known);
    bool ok = false;
    const std::string out = lwtest::captureStdout([&] { ok = estimator(p.features, table, ours); });
    ASSERT_TRUE(ok);
    // rfind from position 0 only matches at the start, so the log must begin with this line.
    EXPECT_EQ(out.rfind("Rotations estimation\n", 0), 0u) << out;
    EXPECT_NE(out.find("Rotations estimation, time: "), std::string::npos);
    EXPECT_NE(out.find(" sec\n"), std::string::npos);

    cv::detail::HomographyBasedEstimator cv_estimator(focals_known);
    ASSERT_TRUE(cv_estimator(toDetail(p.features), detailTable(p.pair), theirs));
    expectSameCameras(ours, theirs, 1e-6, focals_known ? "known focals" : "estimated focals");

    // Camera 0 is the reference; camera 1 is turned by the rig's relative rotation.
    EXPECT_LT(cv::norm(ours[0].R, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-12);
    // The rig's relative rotation R0^T R1, in double so it can be compared with our double
    // estimate.
    const cv::Mat rel_truth = asDouble(p.truth[0].R).t() * asDouble(p.truth[1].R);
    // The estimate carries the homography's arbitrary scale; the adjusters remove it.
    const cv::Mat rel = ours[1].R / std::cbrt(cv::determinant(ours[1].R));
    std::cout << "  relative rotation vs rig: " << rotationDiff(rel, rel_truth) << std::endl;
    EXPECT_LT(rotationDiff(rel, rel_truth), 0.01);
  }
}

TEST(Estimators, FreshCamerasSitAtTheImageCentres) {
  const EstimationPair& p = estimationPair();
  std::vector<cv::detail::CameraParams> cameras;
  // An empty camera vector makes the estimator create one camera per image.
  ASSERT_TRUE(HomographyBasedEstimator(false)(p.features, ourTable(p), cameras));
  ASSERT_EQ(cameras.size(), 2u);
  for (const auto& c : cameras) {
    // The principal point is half the image size, which these values put at an 800 x 450 frame.
    EXPECT_EQ(c.ppx, 400.);
    EXPECT_EQ(c.ppy, 225.);
    EXPECT_EQ(c.aspect, 1.);
  }
  EXPECT_EQ(cameras[0].focal, cameras[1].focal);
  // Camera 1: K^-1 * H^-1 * K with the common focal and centred principal points.
  cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
  K.at<double>(0, 0) = K.at<double>(1, 1) = cameras[0].focal;
  // With camera 0 at identity, camera 1's rotation is the inverse homography conjugated by K, and
  // 1e-12 leaves room only for rounding.
  EXPECT_LT(cv::norm(cameras[1].R, K.inv() * p.pair.H.inv() * K, cv::NORM_INF), 1e-12);
}

TEST(Estimators, AffineBasedEqualsOpenCV) {
  const EstimationPair& p = estimationPair();
  std::vector<cv::detail::CameraParams> ours, theirs;
  // Compared at 1e-12, far tighter than the homography estimator, since no focal has to be
  // estimated.
  ASSERT_TRUE(AffineBasedEstimator()(p.features, ourTable(p), ours));
  ASSERT_TRUE(cv::detail::AffineBasedEstimator()(toDetail(p.features), detailTable(p.pair), theirs));
  expectSameCameras(ours, theirs, 1e-12, "affine");
  // Camera 1 carries the pair transform itself.
  EXPECT_EQ(cv::norm(ours[1].R, p.pair.H, cv::NORM_INF), 0.0);
}

TEST(Estimators, BadTablesAreRefused) {
  const EstimationPair& p = estimationPair();
  std::vector<cv::detail::CameraParams> cameras;
  std::vector<MatchesInfo> short_table = ourTable(p);
  // Dropping the last entry leaves three, which no two-image table can have.
  short_table.pop_back();
  EXPECT_THROW(HomographyBasedEstimator(false)(p.features, short_table, cameras), cv::Exception);
  EXPECT_THROW(AffineBasedEstimator()(p.features, short_table, cameras), cv::Exception);

  std::vector<MatchesInfo> bad_h = ourTable(p);
  // A 2 x 3 matrix in place of the 3 x 3 homography must be refused rather than read.
  bad_h[1].H = cv::Mat::eye(2, 3, CV_64F);
  EXPECT_THROW(HomographyBasedEstimator(false)(p.features, bad_h, cameras), cv::Exception);

  // Known focals need one camera per image.
  std::vector<cv::detail::CameraParams> one(1);
  // With known focals the cameras are inputs, so one camera for two images is an error.
  EXPECT_THROW(HomographyBasedEstimator(true)(p.features, ourTable(p), one), cv::Exception);
  // The refusal comes before anything is written into the single camera.
  EXPECT_EQ(one[0].ppx, 0.);
}
