// The bundle adjusters against OpenCV's cv::detail adjusters on the same cameras, features and
// matches of a real pair, and the adjusters' edge cases.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include "calib/estimation_fixture.hpp"

using namespace lumaweave;
using namespace calibtest;

namespace {

// One kind of adjuster: factories for ours and for OpenCV's, and which estimator and pair
// transform the starting cameras come from.
struct AdjustCase {
  const char* name;
  std::function<cv::Ptr<BundleAdjusterBase>()> ours;  // null: no adjuster
  std::function<cv::Ptr<cv::detail::BundleAdjusterBase>()> theirs;
  bool affine;   // affine estimator and an affine pair transform
  bool partial;  // similarity instead of a full affine transform
};

// The tests pick cases by position: 0 is reproj, 1 is ray, 0 to 3 are the four adjusters; the last
// case has no adjusters, so only the two estimators' starting cameras are compared.
const AdjustCase kCases[] = {
    {"reproj", [] { return cv::Ptr<BundleAdjusterBase>(cv::makePtr<BundleAdjusterReproj>()); },
     [] { return cv::Ptr<cv::detail::BundleAdjusterBase>(cv::makePtr<cv::detail::BundleAdjusterReproj>()); }, false,
     false},
    {"ray", [] { return cv::Ptr<BundleAdjusterBase>(cv::makePtr<BundleAdjusterRay>()); },
     [] { return cv::Ptr<cv::detail::BundleAdjusterBase>(cv::makePtr<cv::detail::BundleAdjusterRay>()); }, false,
     false},
    {"affine", [] { return cv::Ptr<BundleAdjusterBase>(cv::makePtr<BundleAdjusterAffine>()); },
     [] { return cv::Ptr<cv::detail::BundleAdjusterBase>(cv::makePtr<cv::detail::BundleAdjusterAffine>()); }, true,
     false},
    {"affine partial", [] { return cv::Ptr<BundleAdjusterBase>(cv::makePtr<BundleAdjusterAffinePartial>()); },
     [] { return cv::Ptr<cv::detail::BundleAdjusterBase>(cv::makePtr<cv::detail::BundleAdjusterAffinePartial>()); },
     true, true},
    {"no", nullptr, nullptr, false, false},
};

// The pair with its homography replaced by an affine fit of the raw pixel positions of its
// inliers, as an affine matcher would have produced it.
MatchesInfo affinePair(const EstimationPair& p, bool partial) {
  MatchesInfo pair = p.pair;
  std::vector<cv::Point2f> src, dst;
  // Only inlier matches enter the fit; queryIdx indexes image 0's keypoints and trainIdx image
  // 1's.
  for (std::size_t k = 0; k < pair.matches.size(); ++k) {
    if (!pair.inliers_mask[k]) continue;
    src.push_back(p.features[0].keypoints[std::size_t(pair.matches[k].queryIdx)].pt);
    dst.push_back(p.features[1].keypoints[std::size_t(pair.matches[k].trainIdx)].pt);
  }
  // estimateAffinePartial2D fits rotation, uniform scale and translation, estimateAffine2D a full
  // 2x3 affine; both return a 2x3 double matrix.
  const cv::Mat A = partial ? cv::estimateAffinePartial2D(src, dst) : cv::estimateAffine2D(src, dst);
  // The 2x3 matrix goes into the top two rows of an identity, so the bottom row stays 0 0 1.
  pair.H = cv::Mat::eye(3, 3, CV_64F);
  A.copyTo(pair.H.rowRange(0, 2));
  return pair;
}

// Initial cameras of both implementations (single-precision rotations, as the calibrator hands
// them over) and the two tables.
struct Start {
  MatchesInfo pair;
  std::vector<MatchesInfo> table;
  std::vector<cv::detail::MatchesInfo> cv_table;
  std::vector<cv::detail::CameraParams> ours, theirs;
};

// Both implementations start from cameras estimated from one and the same pair, so any difference
// after adjustment comes from the adjusters.
Start start(const EstimationPair& p, const AdjustCase& c) {
  Start s;
  s.pair = c.affine ? affinePair(p, c.partial) : p.pair;
  pairMatches(p.features, s.pair, s.table);
  s.cv_table = detailTable(s.pair);
  if (c.affine) {
    EXPECT_TRUE(AffineBasedEstimator()(p.features, s.table, s.ours));
    EXPECT_TRUE(cv::detail::AffineBasedEstimator()(toDetail(p.features), s.cv_table, s.theirs));
  } else {
    EXPECT_TRUE(HomographyBasedEstimator(false)(p.features, s.table, s.ours));
    EXPECT_TRUE(cv::detail::HomographyBasedEstimator(false)(toDetail(p.features), s.cv_table, s.theirs));
  }
  // The adjusters require single-precision rotations; BadInputIsRefused shows double ones are
  // refused.
  toFloatRotations(s.ours);
  toFloatRotations(s.theirs);
  return s;
}

// Deep copies, so wave correction works on its own matrices and leaves the cameras' rotations
// unchanged.
std::vector<cv::Mat> rotations(const std::vector<cv::detail::CameraParams>& cameras) {
  std::vector<cv::Mat> r;
  for (const auto& c : cameras) r.push_back(c.R.clone());
  return r;
}

// Exact equality of every intrinsic and of R: a refused or failed adjustment must leave the
// cameras bit for bit as they were.
void expectUnchanged(const std::vector<cv::detail::CameraParams>& got,
                     const std::vector<cv::detail::CameraParams>& before) {
  ASSERT_EQ(got.size(), before.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].focal, before[i].focal);
    EXPECT_EQ(got[i].ppx, before[i].ppx);
    EXPECT_EQ(got[i].ppy, before[i].ppy);
    EXPECT_EQ(got[i].aspect, before[i].aspect);
    EXPECT_EQ(cv::norm(got[i].R, before[i].R, cv::NORM_INF), 0.0);
  }
}

// Records every Jacobian the adjuster computes.
struct ProbedReproj : BundleAdjusterReproj {
  std::vector<cv::Mat> jacobians;
  // The Jacobian is cloned, so later writes into jac do not alter the copies already recorded.
  void calcJacobian(cv::Mat& jac) override {
    BundleAdjusterReproj::calcJacobian(jac);
    jacobians.push_back(jac.clone());
  }
};

}  // namespace

// Each adjuster must print its report, agree with OpenCV's to 1e-6, make camera 0 the reference,
// and give the same wave-corrected rotations as OpenCV.
TEST(BundleAdjust, EachAdjusterEqualsOpenCV) {
  const EstimationPair& p = estimationPair();
  for (const AdjustCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::cout << "adjuster \"" << c.name << "\"" << std::endl;
    Start s = start(p, c);
    if (c.ours) {
      cv::Ptr<BundleAdjusterBase> adjuster = c.ours();
      bool ok = false;
      const std::string out = lwtest::captureStdout([&] { ok = (*adjuster)(p.features, s.table, s.ours); });
      ASSERT_TRUE(ok) << out;
      // rfind with position 0 only matches at the start, so this checks the output begins with the
      // header line.
      EXPECT_EQ(out.rfind("Bundle adjustment\n", 0), 0u) << out;
      for (const char* line : {"Bundle adjustment, final RMS error: ", "Bundle adjustment, iterations done: ",
                               "Bundle adjustment, time: "})
        EXPECT_NE(out.find(line), std::string::npos) << line;
      // The search for " sec" starts at the time line, so it must end that line and not an earlier
      // one.
      EXPECT_NE(out.find(" sec\n", out.find("Bundle adjustment, time: ")), std::string::npos) << out;
      const std::size_t from = out.find("Bundle adjustment, final");
      // Only the RMS and iteration lines are echoed, not the time, which differs from run to run.
      std::cout << out.substr(from, out.find("Bundle adjustment, time") - from);
      cv::Ptr<cv::detail::BundleAdjusterBase> cv_adjuster = c.theirs();
      ASSERT_TRUE((*cv_adjuster)(toDetail(p.features), s.cv_table, s.theirs));
    }
    // For the case without adjusters this compares the two estimators' starting cameras.
    expectSameCameras(s.ours, s.theirs, 1e-6, c.name);

    if (c.affine) continue;  // levelling is for rotations
    // Camera 0 is the reference after adjustment.
    EXPECT_LT(cv::norm(s.ours[0].R, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 1e-6);
    // Our waveCorrect prints while it works; that output is swallowed.
    for (WaveCorrectKind kind : {WAVE_CORRECT_HORIZ, WAVE_CORRECT_VERT}) {
      std::vector<cv::Mat> ours = rotations(s.ours), theirs = rotations(s.theirs);
      lwtest::captureStdout([&] { waveCorrect(ours, kind); });
      cv::detail::waveCorrect(theirs, kind == WAVE_CORRECT_HORIZ ? cv::detail::WAVE_CORRECT_HORIZ
                                                                 : cv::detail::WAVE_CORRECT_VERT);
      for (std::size_t i = 0; i < ours.size(); ++i) {
        std::cout << "  wave " << (kind == WAVE_CORRECT_HORIZ ? "horizontal" : "vertical") << " camera " << i
                  << ": rel. diff " << rotationDiff(ours[i], theirs[i]) << std::endl;
        EXPECT_LE(rotationDiff(ours[i], theirs[i]), 1e-6) << "wave " << kind << " camera " << i;
      }
    }
  }
}

TEST(BundleAdjust, AdjustedRotationsMatchTheRig) {
  const EstimationPair& p = estimationPair();
  // The rig's rotation of camera 1 relative to camera 0; after adjustment camera 0 is the
  // identity, so camera 1's R should equal it.
  const cv::Mat rel_truth = asDouble(p.truth[0].R).t() * asDouble(p.truth[1].R);
  // Only the reproj and ray cases, the two adjusters on rotating cameras.
  for (const AdjustCase& c : {kCases[0], kCases[1]}) {
    SCOPED_TRACE(c.name);
    Start s = start(p, c);
    bool ok = false;
    lwtest::captureStdout([&] { ok = (*c.ours())(p.features, s.table, s.ours); });
    ASSERT_TRUE(ok);
    std::cout << "  " << c.name << ": focal " << s.ours[0].focal << " / " << s.ours[1].focal << " (rig "
              << p.truth[0].focal << "), relative rotation vs rig " << rotationDiff(s.ours[1].R, rel_truth)
              << std::endl;
    // Within 2 percent of the rig's focal: for a focal of 800 that is plus or minus 16.
    EXPECT_NEAR(s.ours[0].focal, p.truth[0].focal, 0.02 * p.truth[0].focal);
    EXPECT_LT(rotationDiff(s.ours[1].R, rel_truth), 0.01);
  }
}

// The ray adjuster refines focal and rotation only: principal point and aspect, set here away from
// the estimate, must come back untouched, while the focal must move.
TEST(BundleAdjust, RayKeepsPrincipalPointAndAspect) {
  const EstimationPair& p = estimationPair();
  Start s = start(p, kCases[1]);
  s.ours[1].ppx += 5;
  s.ours[1].ppy -= 3;
  s.ours[1].aspect = 1.01;
  const std::vector<cv::detail::CameraParams> before = s.ours;
  bool ok = false;
  lwtest::captureStdout([&] { ok = BundleAdjusterRay()(p.features, s.table, s.ours); });
  ASSERT_TRUE(ok);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.ours[i].ppx, before[i].ppx);
    EXPECT_EQ(s.ours[i].ppy, before[i].ppy);
    EXPECT_EQ(s.ours[i].aspect, before[i].aspect);
    EXPECT_NE(s.ours[i].focal, before[i].focal);
  }
}

TEST(BundleAdjust, RefinementMaskWithoutAspect) {
  const EstimationPair& p = estimationPair();
  Start s = start(p, kCases[0]);
  // An aspect other than 1, so a frozen aspect can be told apart from the default one of camera 0.
  s.ours[1].aspect = s.theirs[1].aspect = 1.002;
  cv::Mat mask = cv::Mat::zeros(3, 3, CV_8U);
  // Focal (0,0) and principal point (0,2), (1,2) are refined; aspect (1,1) and skew (0,1) are not.
  mask.at<uchar>(0, 0) = mask.at<uchar>(0, 2) = mask.at<uchar>(1, 2) = 1;

  ProbedReproj adjuster;
  adjuster.setRefinementMask(mask);
  EXPECT_EQ(cv::norm(adjuster.refinementMask(), mask, cv::NORM_INF), 0.0);
  bool ok = false;
  lwtest::captureStdout([&] { ok = adjuster(p.features, s.table, s.ours); });
  ASSERT_TRUE(ok);
  ASSERT_FALSE(adjuster.jacobians.empty());
  for (const cv::Mat& jac : adjuster.jacobians) {
    // Two cameras with seven parameters each: focal, ppx, ppy, aspect and three rotation values,
    // so column 3 is camera 0's aspect and column 10 camera 1's, while 0 is camera 0's focal and 8
    // camera 1's ppx.
    EXPECT_EQ(jac.cols, 14);
    EXPECT_EQ(cv::countNonZero(jac.col(3)), 0);
    EXPECT_EQ(cv::countNonZero(jac.col(10)), 0);
    EXPECT_GT(cv::countNonZero(jac.col(0)), 0);
    EXPECT_GT(cv::countNonZero(jac.col(8)), 0);
  }
  EXPECT_EQ(s.ours[0].aspect, 1.0);
  EXPECT_EQ(s.ours[1].aspect, 1.002);

  cv::detail::BundleAdjusterReproj cv_adjuster;
  cv_adjuster.setRefinementMask(mask);
  ASSERT_TRUE(cv_adjuster(toDetail(p.features), s.cv_table, s.theirs));
  expectSameCameras(s.ours, s.theirs, 1e-6, "mask without aspect");
}

TEST(BundleAdjust, NoPairAboveTheThresholdFailsWithoutTouchingCameras) {
  // OpenCV's adjuster has no residual here and its solver raises; ours reports failure.
  const EstimationPair& p = estimationPair();
  for (const AdjustCase& c : {kCases[0], kCases[1], kCases[2], kCases[3]}) {
    SCOPED_TRACE(c.name);
    Start s = start(p, c);
    const std::vector<cv::detail::CameraParams> before = s.ours;
    // A pair is used only when its confidence is strictly above the threshold, so both the pair's
    // own confidence and one more leave nothing to adjust.
    for (double thresh : {p.pair.confidence, p.pair.confidence + 1}) {
      cv::Ptr<BundleAdjusterBase> adjuster = c.ours();
      adjuster->setConfThresh(thresh);
      EXPECT_EQ(adjuster->confThresh(), thresh);
      bool ok = true;
      const std::string out = lwtest::captureStdout([&] { ok = (*adjuster)(p.features, s.table, s.ours); });
      EXPECT_FALSE(ok);
      // A failed run prints no final RMS line.
      EXPECT_EQ(out.find("Bundle adjustment, final RMS error"), std::string::npos) << out;
      expectUnchanged(s.ours, before);

      cv::Ptr<cv::detail::BundleAdjusterBase> cv_adjuster = c.theirs();
      cv_adjuster->setConfThresh(thresh);
      // OpenCV's adjuster fails an assertion here; if it ever stops raising, the test says so.
      try {
        (*cv_adjuster)(toDetail(p.features), s.cv_table, s.theirs);
        ADD_FAILURE() << "OpenCV's adjuster no longer raises without residuals";
      } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
      }
    }
  }
}

TEST(BundleAdjust, PairWithoutInliersFailsToo) {
  const EstimationPair& p = estimationPair();
  Start s = start(p, kCases[0]);
  // Entry 1 of the table keeps its matches but loses every inlier, which leaves no residual to
  // minimise.
  s.table[1].num_inliers = 0;
  std::fill(s.table[1].inliers_mask.begin(), s.table[1].inliers_mask.end(), 0);
  const std::vector<cv::detail::CameraParams> before = s.ours;
  bool ok = true;
  lwtest::captureStdout([&] { ok = BundleAdjusterReproj()(p.features, s.table, s.ours); });
  EXPECT_FALSE(ok);
  expectUnchanged(s.ours, before);
}

TEST(BundleAdjust, DivergedSolveLeavesCamerasAlone) {
  const EstimationPair& p = estimationPair();
  Start s = start(p, kCases[0]);
  // A NaN focal makes every residual NaN, so the solve cannot succeed; the cameras, NaN included,
  // must stay as they were.
  s.ours[1].focal = std::numeric_limits<double>::quiet_NaN();
  const std::vector<cv::detail::CameraParams> before = s.ours;
  BundleAdjusterReproj adjuster;
  // Twenty iterations at most with a tolerance of 1e-12; the getter must return what was set.
  adjuster.setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 1e-12));
  EXPECT_EQ(adjuster.termCriteria().maxCount, 20);
  bool ok = true;
  lwtest::captureStdout([&] { ok = adjuster(p.features, s.table, s.ours); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(std::isnan(s.ours[1].focal));
  EXPECT_EQ(cv::norm(s.ours[1].R, before[1].R, cv::NORM_INF), 0.0);
  EXPECT_EQ(s.ours[0].focal, before[0].focal);
}

TEST(BundleAdjust, BadInputIsRefused) {
  const EstimationPair& p = estimationPair();
  // Passes only when fn raises a cv::Exception whose message contains text; returning normally is
  // a failure.
  const auto throwsWith = [](const std::function<void()>& fn, const std::string& text) {
    try {
      fn();
      ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const cv::Exception& e) {
      EXPECT_NE(e.what() ? std::string(e.what()).find(text) : std::string::npos, std::string::npos) << e.what();
    }
  };
  BundleAdjusterReproj reproj;
  // A refinement mask must be 3x3 and 8-bit; a float mask and a 2x3 mask are both refused.
  throwsWith([&] { reproj.setRefinementMask(cv::Mat::ones(3, 3, CV_32F)); },
             "mask.type() == CV_8U && mask.size() == Size(3, 3)");
  throwsWith([&] { reproj.setRefinementMask(cv::Mat::ones(2, 3, CV_8U)); },
             "mask.type() == CV_8U && mask.size() == Size(3, 3)");

  Start s = start(p, kCases[0]);
  std::vector<cv::detail::CameraParams> cameras = s.ours;
  // Double-precision rotations: the reproj and ray adjusters refuse them with one message, the
  // affine ones with another.
  for (auto& c : cameras) c.R.convertTo(c.R, CV_64F);
  {
    throwsWith([&] { BundleAdjusterReproj()(p.features, s.table, cameras); }, "rvec.type() == CV_32F");
    throwsWith([&] { BundleAdjusterRay()(p.features, s.table, cameras); }, "rvec.type() == CV_32F");
    throwsWith([&] { BundleAdjusterAffine()(p.features, s.table, cameras); }, "cameras[i].R.type() == CV_32F");
    throwsWith([&] { BundleAdjusterAffinePartial()(p.features, s.table, cameras); },
               "cameras[i].R.type() == CV_32F");

    // Matches naming keypoints that do not exist, a mask of the wrong length, a camera missing.
    std::vector<MatchesInfo> table = s.table;
    // The first inlier match gets a trainIdx equal to the number of image 1's keypoints, one past
    // the last.
    table[1].matches[std::size_t(std::find(table[1].inliers_mask.begin(), table[1].inliers_mask.end(), 1) -
                                 table[1].inliers_mask.begin())]
        .trainIdx = int(p.features[1].keypoints.size());
    throwsWith([&] { BundleAdjusterReproj()(p.features, table, s.ours); }, "names a keypoint that does not exist");
    table = s.table;
    // An inlier mask one entry shorter than the match list.
    table[1].inliers_mask.pop_back();
    throwsWith([&] { BundleAdjusterRay()(p.features, table, s.ours); }, "inlier mask entries");
    // One camera for two images.
    std::vector<cv::detail::CameraParams> one(s.ours.begin(), s.ours.begin() + 1);
    throwsWith([&] { BundleAdjusterReproj()(p.features, s.table, one); }, "cameras.size() == features.size()");
    table = s.table;
    // A table with an entry missing.
    table.pop_back();
    throwsWith([&] { BundleAdjusterReproj()(p.features, table, s.ours); }, "pairwise match table");
  }
  // A fresh start gives the same cameras, so none of the refused calls changed s.ours.
  expectUnchanged(s.ours, start(p, kCases[0]).ours);
}

TEST(BundleAdjust, CalcDerivIsTheCentralDifference) {
  const cv::Mat err1 = (cv::Mat_<double>(3, 1) << 1, -2, 0.5);
  const cv::Mat err2 = (cv::Mat_<double>(3, 1) << 2, 2, 0.5);
  cv::Mat jac = cv::Mat::zeros(3, 4, CV_64F);
  calcDeriv(err1, err2, 0.5, jac.col(2));
  const cv::Mat want = (cv::Mat_<double>(3, 4) << 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(cv::norm(jac, want, cv::NORM_INF), 0.0);
}
