// An end-to-end calibration of a synthetic rig with ground truth: frame pairs
// of real scenes, estimation with both cost functions, and the saved file
// loaded by the live stitcher, whose output the calibrator's preview must
// equal.
#include <gtest/gtest.h>

#include "calib/live_calibrator_fixture.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/live_stitcher.hpp"

using namespace lumaweave;
using lwcalib::calibJson;
using lwcalib::has;
using lwcalib::relativeRotationError;
using lwcalib::rigSetup;
using lwtest::captureStdout;

namespace {

// Built once: the 1280 x 720 rig, its files on disk and one rendered frame pair per scene; members
// initialise in declaration order, so rig must stay first.
struct BigRig {
  lwrig::Rig rig{rigSetup(cv::Size(1280, 720))};
  lwtest::RigFiles files = lwtest::writeRig(rig, "calib_big");
  std::vector<std::vector<cv::Mat>> pairs = lwcalib::renderPairs(rig);
};

// A function-local static, so the costly rendering is done on first use and shared by every test
// in the file.
const BigRig& bigRig() {
  static const BigRig data;
  return data;
}

}  // namespace

// The parameter is the bundle adjustment cost handed to the calibrator.
class LiveCalibratorEndToEnd : public testing::TestWithParam<const char*> {};

TEST_P(LiveCalibratorEndToEnd, CalibratesTheRigAndTheStitcherLoadsIt) {
  const BigRig& data = bigRig();
  const std::string cost = GetParam();
  // Each cost gets its own directory so the two runs never read each other's saved file.
  const std::string dir = lwtest::tempDir(std::string("calib_e2e_") + cost);
  const std::string params = dir + "/calibrated.yml";
  LiveCalibrator calib(LiveCalibrator::Settings(calibJson(data.files.info_path, params,
                                                          ", \"detect_scale\": 0.5, \"hessian_thresh\": 100, "
                                                          "\"bundle_adjust\": \"" +
                                                              cost + "\"")));

  for (std::size_t k = 0; k < data.pairs.size(); ++k) {
    bool ok = false;
    // Every pair must be accepted; the captured log is shown only on failure.
    const std::string log = captureStdout([&] { ok = calib.add_frame(data.pairs[k], "pair" + std::to_string(k)); });
    ASSERT_TRUE(ok) << log;
  }
  cv::Mat visual;
  bool ok = false;
  const std::string log = captureStdout([&] { ok = calib.estimate(visual); });
  ASSERT_TRUE(ok) << log;
  EXPECT_TRUE(has(log, "Adjusted camera transform #1:")) << log;
  EXPECT_TRUE(has(log, "prepare_projection done!")) << log;
  // The preview is half the frame height here, and must not be nearly all black.
  EXPECT_EQ(visual.size(), cv::Size(1280, 360));
  EXPECT_GT(cv::countNonZero(visual.reshape(1)), 1000);

  // Saved in detection pixels (640 x 360): compare at the frame size with the
  // ground truth.
  ASSERT_TRUE(calib.save(""));
  std::vector<cv::detail::CameraParams> cams;
  cv::Size calib_size;
  ASSERT_TRUE(load_camera_params(params, cams, calib_size));
  // 640 x 360 is the 1280 x 720 frame times detect_scale 0.5.
  ASSERT_EQ(calib_size, cv::Size(640, 360));
  ASSERT_EQ(cams.size(), 2u);
  const auto& truth = data.rig.cameras();
  const double rot_err = relativeRotationError(cams, truth);
  double worst_focal = 0;
  // Saved focals are at half scale, so they are doubled before comparing: a doubled focal of 1010
  // against a true 1000 gives 0.01, which already fails the 1 % limit below.
  for (int i = 0; i < 2; ++i) worst_focal = std::max(worst_focal, std::abs(2 * cams[i].focal / truth[i].focal - 1));
  // Only used to print the refined match count next to the errors.
  const auto at = log.find("All refined matches: ");
  std::cout << cost << ": " << log.substr(at, log.find('\n', at) - at) << ", relative rotation error " << rot_err
            << " deg, focal error " << 100 * worst_focal << " % (focal " << 2 * cams[0].focal << ", "
            << 2 * cams[1].focal << " vs " << truth[0].focal << ")" << std::endl;
  // Stored in the test report so the two costs can be compared across runs.
  RecordProperty("rotation_error_deg", std::to_string(rot_err));
  RecordProperty("focal_error_percent", std::to_string(100 * worst_focal));
  EXPECT_LT(rot_err, 0.3);
  EXPECT_LT(worst_focal, 0.01);

  // The live stitcher loads the file and stitches what the preview shows.
  LiveStitcher stitcher(LiveStitcher::Settings(lwtest::settingsJson(data.files.info_path, params, "spherical")));
  // Prepared at the full frame size; its log is discarded.
  captureStdout([&] { stitcher.prepare(cv::Size(1280, 720), false); });
  // Two of the four pairs go through both the stitcher and the preview.
  for (int k : {0, 2}) {
    cuda::GpuMat stitched;
    ASSERT_TRUE(stitcher.process(lwtest::upload(data.pairs[k]), stitched));
    cv::Mat preview;
    ASSERT_TRUE(calib.evaluate(data.pairs[k], preview));
    const cv::Mat expected = lwtest::download(stitched);
    ASSERT_EQ(preview.size(), expected.size());
    // Covered pixels: where white frames stitch to non-black.
    cuda::GpuMat white_out;
    // All-white frames show which output pixels receive any input; only those pixels are compared.
    const std::vector<cv::Mat> white(2, cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(255)));
    ASSERT_TRUE(stitcher.process(lwtest::upload(white), white_out));
    cv::Mat covered;
    cv::cvtColor(lwtest::download(white_out), covered, cv::COLOR_BGR2GRAY);
    covered = covered > 0;
    // At least half the preview must be covered, so the comparison is never made over a tiny area.
    ASSERT_GT(cv::countNonZero(covered), int(preview.total() / 2));
    cv::Mat diff;
    cv::absdiff(preview, expected, diff);
    // Uncovered pixels are zeroed so they add nothing to the maximum or the mean.
    diff.setTo(cv::Scalar::all(0), covered == 0);
    double max_diff = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &max_diff);
    std::cout << cost << ": preview vs live stitcher, pair " << k << ": max difference " << max_diff << " over "
              << cv::countNonZero(covered) << " covered pixels" << std::endl;
    EXPECT_LE(max_diff, lwtest::kernelTolerance(4)) << k;
    EXPECT_LE(cv::mean(diff)[0], lwtest::kernelTolerance(0.05)) << k;
  }
}

// The cost names become the suffixes of the test names.
INSTANTIATE_TEST_SUITE_P(LiveCalibrator, LiveCalibratorEndToEnd, testing::Values("reproj", "ray"),
                         [](const auto& info) { return std::string(info.param); });

// A failed estimate must keep whatever calibration was installed before, or leave none installed
// if there was none.
TEST(LiveCalibratorEndToEndFailures, FailedEstimationKeepsThePreviousCalibration) {
  const BigRig& data = bigRig();
  const std::string dir = lwtest::tempDir("calib_e2e_fail");
  struct Case {
    std::string extra, text;
    bool preloaded;
  };
  const Case cases[] = {
      // No pair above the threshold: the adjuster would have nothing to
      // minimise.
      {", \"detect_scale\": 0.5, \"ba_conf_thresh\": 1000", "Failed to adjust camera params!", true},
      // The geometry of the result cannot be built: nothing is installed.
      {", \"detect_scale\": 0.5, \"warp_type\": \"Spherical\"", "Unsupported projection warper type.", false},
  };
  for (const Case& c : cases) {
    // No cameras_calib path, so saving needs the explicit path given below.
    LiveCalibrator calib(LiveCalibrator::Settings(calibJson(data.files.info_path, "", c.extra)));
    ASSERT_TRUE(calib.prepare(cv::Size(1280, 720)));
    if (c.preloaded) {
      // The rig's ground-truth parameters are installed first, so the failed estimate has
      // something to keep.
      ASSERT_TRUE(calib.load(data.files.params_path));
    }
    ASSERT_TRUE(calib.add_frame(data.pairs[0], "a"));
    ASSERT_TRUE(calib.add_frame(data.pairs[1], "b"));
    cv::Mat visual;
    bool ok = true;
    const std::string log = captureStdout([&] { ok = calib.estimate(visual); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(log, c.text)) << log;
    EXPECT_EQ(calib.frames().size(), 2u);  // pairs stay for another try
    const std::string saved = dir + "/after.yml";
    // Saving succeeds only when a calibration is installed, which here is only the preloaded case.
    EXPECT_EQ(calib.save(saved), c.preloaded);
    if (!c.preloaded) continue;
    std::vector<cv::detail::CameraParams> cams;
    cv::Size size;
    ASSERT_TRUE(load_camera_params(saved, cams, size));
    // The size is the preloaded file's frame size, not the detection size an estimate would have
    // saved.
    EXPECT_EQ(size, cv::Size(1280, 720));
    EXPECT_DOUBLE_EQ(cams[1].focal, data.rig.cameras()[1].focal);
    cv::Mat preview;
    // The kept calibration must still drive the preview.
    EXPECT_TRUE(calib.evaluate(data.pairs[0], preview));
  }
}
