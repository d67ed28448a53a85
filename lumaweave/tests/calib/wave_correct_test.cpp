// Wave correction against cv::detail::waveCorrect, and its edge cases.
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include "calib/estimation_fixture.hpp"

using namespace lumaweave;
using namespace calibtest;

namespace {

cv::Mat rotation(double rx, double ry, double rz) {
  cv::Mat R;
  cv::Rodrigues(cv::Vec3d(rx, ry, rz), R);
  R.convertTo(R, CV_32F);
  return R;
}

std::vector<cv::Mat> cloneAll(const std::vector<cv::Mat>& in) {
  std::vector<cv::Mat> out;
  for (const cv::Mat& m : in) out.push_back(m.clone());
  return out;
}

cv::detail::WaveCorrectKind cvKind(WaveCorrectKind kind) {
  return kind == WAVE_CORRECT_HORIZ ? cv::detail::WAVE_CORRECT_HORIZ : cv::detail::WAVE_CORRECT_VERT;
}

}  // namespace

TEST(WaveCorrect, EqualsOpenCV) {
  // The rig's own tilted cameras, a three-camera fan, and a pair seen from below (sign flip).
  const EstimationPair& p = estimationPair();
  const std::vector<std::vector<cv::Mat>> sets = {
      {p.truth[0].R.clone(), p.truth[1].R.clone()},
      {rotation(0.05, -0.6, 0.02), rotation(0.0, 0.0, 0.04), rotation(-0.03, 0.6, -0.01)},
      {rotation(3.0, 0.2, 0.1), rotation(3.0, -0.3, 0.0)},
  };
  for (std::size_t set = 0; set < sets.size(); ++set) {
    for (WaveCorrectKind kind : {WAVE_CORRECT_HORIZ, WAVE_CORRECT_VERT}) {
      SCOPED_TRACE(testing::Message() << "set " << set << " kind " << kind);
      std::vector<cv::Mat> ours = cloneAll(sets[set]), theirs = cloneAll(sets[set]);
      const std::string out = lwtest::captureStdout([&] { waveCorrect(ours, kind); });
      EXPECT_EQ(out.rfind("Wave correction\n", 0), 0u) << out;
      EXPECT_NE(out.find("Wave correction, time: "), std::string::npos) << out;
      cv::detail::waveCorrect(theirs, cvKind(kind));
      for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].type(), CV_32F);
        EXPECT_LE(rotationDiff(ours[i], theirs[i]), 1e-6) << i;
        // One common matrix for all: relative rotations stay.
        const cv::Mat rel_before = asDouble(sets[set][0]).t() * asDouble(sets[set][i]);
        const cv::Mat rel_after = asDouble(ours[0]).t() * asDouble(ours[i]);
        EXPECT_LT(cv::norm(rel_before, rel_after, cv::NORM_INF), 1e-5) << i;
      }
      std::cout << "  set " << set << (kind == WAVE_CORRECT_HORIZ ? " horizontal" : " vertical")
                << ": camera 0 rel. diff " << rotationDiff(ours[0], theirs[0]) << std::endl;
    }
  }
}

TEST(WaveCorrect, HorizontalLevelsTheRig) {
  // The rig's cameras have opposite pitch and roll; levelled, both x axes lie in one horizontal
  // plane, so their y components agree in magnitude and the up vector is the y axis.
  const EstimationPair& p = estimationPair();
  std::vector<cv::Mat> r = {p.truth[0].R.clone(), p.truth[1].R.clone()};
  lwtest::captureStdout([&] { waveCorrect(r, WAVE_CORRECT_HORIZ); });
  EXPECT_NEAR(r[0].at<float>(1, 0), 0.f, 1e-6f);
  EXPECT_NEAR(r[1].at<float>(1, 0), 0.f, 1e-6f);
}

TEST(WaveCorrect, SingleRotationIsLeftAlone) {
  std::vector<cv::Mat> r = {rotation(0.1, 0.2, 0.3)};
  const cv::Mat before = r[0].clone();
  const std::string out = lwtest::captureStdout([&] { waveCorrect(r, WAVE_CORRECT_HORIZ); });
  EXPECT_EQ(out.rfind("Wave correction\nWave correcting, time: ", 0), 0u) << out;
  EXPECT_EQ(cv::norm(r[0], before, cv::NORM_INF), 0.0);
  std::vector<cv::Mat> none;
  lwtest::captureStdout([&] { waveCorrect(none, WAVE_CORRECT_VERT); });
  EXPECT_TRUE(none.empty());
}

TEST(WaveCorrect, CamerasLookingAlongTheUpVectorStayUnchanged) {
  // Both cameras look along z, turned about it: the up vector found is z itself, so there is no
  // horizon to level to.
  const std::vector<cv::Mat> set = {rotation(0, 0, 0.3), rotation(0, 0, -0.5)};
  std::vector<cv::Mat> ours = cloneAll(set), theirs = cloneAll(set);
  const std::string out = lwtest::captureStdout([&] { waveCorrect(ours, WAVE_CORRECT_HORIZ); });
  EXPECT_EQ(out, "Wave correction\n");
  cv::detail::waveCorrect(theirs, cv::detail::WAVE_CORRECT_HORIZ);
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(cv::norm(ours[i], set[i], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(theirs[i], set[i], cv::NORM_INF), 0.0);
  }
}

TEST(WaveCorrect, BadInputIsRefused) {
  std::vector<cv::Mat> r = {rotation(0.1, 0.2, 0.3), rotation(0.0, -0.2, 0.0)};
  const std::vector<cv::Mat> before = cloneAll(r);
  {
    try {
      waveCorrect(r, static_cast<WaveCorrectKind>(2));
      ADD_FAILURE() << "unsupported kind accepted";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsBadArg);
      EXPECT_NE(std::string(e.what()).find("unsupported kind of wave correction"), std::string::npos);
    }
    std::vector<cv::Mat> doubles = {cv::Mat::eye(3, 3, CV_64F), cv::Mat::eye(3, 3, CV_64F)};
    EXPECT_THROW(waveCorrect(doubles, WAVE_CORRECT_HORIZ), cv::Exception);
  }
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(cv::norm(r[i], before[i], cv::NORM_INF), 0.0);
}
