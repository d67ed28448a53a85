// Calibration accuracy against the ground truth of synthetic rigs, next to
// OpenCV's own stitching pipeline on the same frames: two real photo sets, two
// relative rotations, both cost functions, three frame pairs per calibration.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "calib/calibration_accuracy_fixture.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

using namespace lumaweave;
using lwaccuracy::Errors;

namespace {

// Targets of the study.
constexpr double kMaxRotationDeg = 0.3;
constexpr double kMaxFocalPercent = 1.0;
// Ours against OpenCV where both are far inside the targets: both land within
// a few hundredths of a degree and tenths of a percent, where the ranking of
// two feature detectors on one synthetic rig is noise, not a regression.
constexpr double kRotationMarginDeg = 0.05;
constexpr double kFocalMarginPercent = 0.25;

constexpr float kDetectScale = 0.5f;
constexpr int kHessianThreshold = 100;  // as the end-to-end calibration
constexpr float kMatchConf = 0.5f;  // the calibrator's default, given to OpenCV's matcher too
constexpr int kPairs = 3;

struct RigData {
  lwrig::Rig rig;
  lwtest::RigFiles files;
  RigData(double relative_yaw_deg, const std::string& tag)
      : rig([&] {
          lwrig::RigSetup s;  // 1280 x 720, barrel lens, a little pitch and roll
          s.yaw_deg = relative_yaw_deg / 2;
          return s;
        }()),
        files(lwtest::writeRig(rig, tag)) {}
};

const RigData& rigData(int relative_yaw_deg) {
  static std::map<int, std::unique_ptr<RigData>> rigs;
  auto& slot = rigs[relative_yaw_deg];
  if (!slot) slot = std::make_unique<RigData>(relative_yaw_deg, "accuracy_" + std::to_string(relative_yaw_deg));
  return *slot;
}

struct Case {
  const char* scene;
  std::vector<std::string> photos;
  int relative_yaw_deg;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scene << " at " << c.relative_yaw_deg << " deg"; }

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.scene) + "_" + std::to_string(info.param.relative_yaw_deg) + "deg";
}

// The calibrator on the frame pairs; cameras in detection pixels.
bool calibrate(const RigData& data, const std::vector<std::vector<cv::Mat>>& pairs, const std::string& cost,
               std::vector<cv::detail::CameraParams>& cameras, cv::Size& calib_size, int& pooled_inliers,
               std::string& log) {
  const std::string params = lwtest::tempDir("accuracy_" + cost) + "/calibrated.yml";
  char extra[200];
  std::snprintf(extra, sizeof extra,
                ", \"detect_scale\": %g, \"hessian_thresh\": %d, \"match_conf\": %g, \"bundle_adjust\": \"%s\"",
                double(kDetectScale), kHessianThreshold, double(kMatchConf), cost.c_str());
  bool ok = true;
  log = lwtest::captureStdout([&] {
    LiveCalibrator calib(LiveCalibrator::Settings(lwcalib::calibJson(data.files.info_path, params, extra)));
    for (std::size_t k = 0; k < pairs.size() && ok; ++k) ok = calib.add_frame(pairs[k], "pair" + std::to_string(k));
    cv::Mat visual;
    ok = ok && calib.estimate(visual) && calib.save("");
  });
  if (!ok) return false;
  const std::size_t at = log.find("All refined matches: ");
  pooled_inliers = at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 21);
  return load_camera_params(params, cameras, calib_size);
}

void printRow(const Case& c, const std::string& cost, const Errors& ours, int ours_inliers, const Errors& cv_err,
              int cv_inliers) {
  std::printf("| %-6s | %2d deg | %-6s | %6.3f deg | %5.2f %% | %5d | %6.3f deg | %5.2f %% | %5d |\n", c.scene,
              c.relative_yaw_deg, cost.c_str(), ours.rotation_deg, ours.focal_percent, ours_inliers, cv_err.rotation_deg,
              cv_err.focal_percent, cv_inliers);
  std::fflush(stdout);
}

}  // namespace

class CalibrationAccuracyStudy : public testing::TestWithParam<Case> {
 protected:
  void study(bool check_targets);
};

// The library's estimation stages on OpenCV's own matches give OpenCV's cameras: runs always.
TEST_P(CalibrationAccuracyStudy, EstimationOnOpenCVsMatchesGivesOpenCVsCameras) { study(false); }

// The whole calibrator against the targets and against OpenCV's pipeline. SURF keypoints
// alone land up to 1.6 degrees and 4.6 percent off on these rigs; the sub-pixel alignment of
// each pair's matches brings them within OpenCV's margins.
TEST_P(CalibrationAccuracyStudy, MeetsTheTargetsAndOpenCVsPipeline) { study(true); }

void CalibrationAccuracyStudy::study(bool check_targets) {
  const Case& c = GetParam();
  const RigData& data = rigData(c.relative_yaw_deg);
  const std::vector<std::vector<cv::Mat>> pairs = lwaccuracy::renderPanning(data.rig, c.photos, kPairs);
  ASSERT_EQ(pairs.size(), std::size_t(kPairs));

  // The yardstick reads the same camera info file.
  cv::Mat K, D;
  cv::Size info_size;
  ASSERT_TRUE(load_camera_info_json(data.files.info_path, K, D, info_size));
  ASSERT_EQ(info_size, data.rig.setup().frame_size);
  const cv::Size frame_size = data.rig.setup().frame_size;
  const cv::Size detect_size(int(float(frame_size.width) * kDetectScale), int(float(frame_size.height) * kDetectScale));
  const lwaccuracy::Yardstick yardstick(pairs, K, D, detect_size, kMatchConf);

  std::printf("| scene  | yaw    | cost   | ours: rotation | focal   | inl.  | OpenCV: rotation | focal | inl.  |\n");
  for (const std::string cost : {"reproj", "ray"}) {
    SCOPED_TRACE(cost);
    std::vector<cv::detail::CameraParams> ours;
    cv::Size calib_size;
    int ours_inliers = 0;
    std::string log;
    ASSERT_TRUE(calibrate(data, pairs, cost, ours, calib_size, ours_inliers, log)) << log;
    ASSERT_EQ(calib_size, detect_size);
    ASSERT_EQ(ours.size(), 2u);
    const Errors e_ours = lwaccuracy::calibrationErrors(ours, calib_size.width, data.rig);

    std::vector<cv::detail::CameraParams> theirs;
    ASSERT_TRUE(yardstick.calibrate(cost, theirs));
    ASSERT_EQ(theirs.size(), 2u);
    const Errors e_cv = lwaccuracy::calibrationErrors(theirs, detect_size.width, data.rig);
    // The library's estimation on OpenCV's matches: separates the estimation
    // stages from the feature front end.
    std::vector<cv::detail::CameraParams> lib;
    bool lib_ok = false;
    lwtest::captureStdout([&] { lib_ok = yardstick.calibrateWithLibrary(cost, lib); });
    ASSERT_TRUE(lib_ok);
    const Errors e_lib = lwaccuracy::calibrationErrors(lib, detect_size.width, data.rig);
    std::printf("  library estimation on OpenCV's matches: %.3f deg, %.2f %%\n", e_lib.rotation_deg, e_lib.focal_percent);
    EXPECT_NEAR(e_lib.rotation_deg, e_cv.rotation_deg, 0.01);
    EXPECT_NEAR(e_lib.focal_percent, e_cv.focal_percent, 0.05);
    printRow(c, cost, e_ours, ours_inliers, e_cv, yardstick.stats().pooled_inliers);
    RecordProperty(cost + "_rotation_error_deg", std::to_string(e_ours.rotation_deg));
    RecordProperty(cost + "_focal_error_percent", std::to_string(e_ours.focal_percent));
    RecordProperty(cost + "_opencv_rotation_error_deg", std::to_string(e_cv.rotation_deg));
    RecordProperty(cost + "_opencv_focal_error_percent", std::to_string(e_cv.focal_percent));

    if (!check_targets) continue;
    EXPECT_LT(e_ours.rotation_deg, kMaxRotationDeg);
    EXPECT_LT(e_ours.focal_percent, kMaxFocalPercent);
    EXPECT_LE(e_ours.rotation_deg, e_cv.rotation_deg + kRotationMarginDeg);
    EXPECT_LE(e_ours.focal_percent, e_cv.focal_percent + kFocalMarginPercent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CalibrationAccuracy, CalibrationAccuracyStudy,
    testing::Values(Case{"leuven", {"leuvenA.jpg", "leuvenB.jpg", "building.jpg"}, 25},
                    Case{"leuven", {"leuvenA.jpg", "leuvenB.jpg", "building.jpg"}, 40},
                    Case{"graf", {"graf1.png", "graf3.png"}, 25}, Case{"graf", {"graf1.png", "graf3.png"}, 40}),
    caseName);
