// The live calibrator's settings, its preparation and the loading of a
// calibration, and their refusals of bad input.
#include <fstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "calib/live_calibrator_fixture.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/logging.hpp"

using namespace lumaweave;
using lwcalib::calibJson;
using lwcalib::has;
using lwcalib::InfoRecords;
using lwcalib::SmallRig;
using lwcalib::smallRigData;
using lwtest::captureStdout;


// ------------------------------------------------------------------------------ settings
TEST(LiveCalibratorSettings, EmptyTextGivesTheDefaults) {
  std::string text;
  const std::string log = captureStdout([&] { text = LiveCalibrator::Settings("").to_string(); });
  EXPECT_TRUE(has(log,
                  "No config set for calibrator!\nCalibrator working with "
                  "default settings!\n"))
      << log;
  // Empty text never reaches the JSON reading, so the success message must not appear.
  EXPECT_FALSE(has(log, "Loaded successfully!"));
  EXPECT_EQ(text,
            "camera_info: \ncamera_params: \ndetect_scale: -1\nmin_matches: "
            "5\nmatch_conf: 0.5\n"
            "ba_cost_func: reproj\ndo_wave_correct: 1\nwarp_type: spherical\n");
  const LiveCalibrator::Settings s("");
  EXPECT_EQ(s.features_type, "surf");
  EXPECT_FLOAT_EQ(s.hessian_threshold, 200);
  EXPECT_FLOAT_EQ(s.ransac_threshold, 3);
  EXPECT_FLOAT_EQ(s.ba_conf_thresh, 1);
  EXPECT_EQ(s.ba_refine_mask, "xxxxx");
}

TEST(LiveCalibratorSettings, ReadsEveryKeyWithItsConversion) {
  // The document holds every key that is read, plus a miscased duplicate of warp_type, a
  // features_type key that is not read, and an array value. The assertions show that only the
  // exactly spelt keys take effect, and that the rest are named in the log.
  const std::string doc =
      R"({"cameras_info": "/i.json", "cameras_calib": "/c.yml", "detect_scale": 0.25,
    "min_matches": 12.9, "hessian_thresh": 350.7, "match_conf": 0.3, "ransac_threshold": 2.5,
    "bundle_adjust": "ray", "ba_conf_thresh": 0.75, "ba_refine_mask": "x_x_x", "wave_correct": false,
    "warp_type": "plane", "Warp_Type": "cylindrical", "features_type": "orb", "other": [1, 2]})";
  std::string log;
  // The Settings is built on the heap inside the capture so its log is recorded, then copied out
  // and deleted; every assertion below runs on the copy.
  const LiveCalibrator::Settings s = [&] {
    LiveCalibrator::Settings* made = nullptr;
    log = captureStdout([&] { made = new LiveCalibrator::Settings(doc); });
    LiveCalibrator::Settings copy(*made);
    delete made;
    return copy;
  }();
  EXPECT_TRUE(has(log, "Loading config from:\n" + doc + "\n")) << log;
  EXPECT_TRUE(has(log, "Loaded successfully!\n")) << log;
  // Keys nobody reads are still ignored, but reported, with a near miss named.
  EXPECT_TRUE(has(log, "unknown key 'Warp_Type' (did you mean 'warp_type'?)")) << log;
  EXPECT_TRUE(has(log, "unknown key 'features_type'")) << log;
  EXPECT_TRUE(has(log, "unknown key 'other'")) << log;
  EXPECT_EQ(s.camera_info, "/i.json");
  EXPECT_EQ(s.camera_params, "/c.yml");
  EXPECT_FLOAT_EQ(s.detect_scale, 0.25f);
  // 12.9 becomes 12.
  EXPECT_EQ(s.min_matches, 12);           // integers truncate toward zero
  // 350.7 becomes 350.
  EXPECT_EQ(s.hessian_threshold, 350.f);  // read as an integer
  EXPECT_FLOAT_EQ(s.match_conf, 0.3f);
  // 2.5 becomes 2.
  EXPECT_EQ(s.ransac_threshold, 2.f);  // read as an integer
  EXPECT_EQ(s.ba_cost_func, "ray");
  EXPECT_FLOAT_EQ(s.ba_conf_thresh, 0.75f);
  EXPECT_EQ(s.ba_refine_mask, "x_x_x");
  EXPECT_FALSE(s.do_wave_correct);
  // "Warp_Type" comes later in the document but does not override the value of "warp_type".
  EXPECT_EQ(s.warp_type, "plane");     // keys are case-sensitive
  // The key is in the document but is reported unknown, so the default stays.
  EXPECT_EQ(s.features_type, "surf");  // has no key
  EXPECT_EQ(s.to_string(),
            "camera_info: /i.json\ncamera_params: /c.yml\ndetect_scale: "
            "0.25\nmin_matches: 12\nmatch_conf: 0.3\n"
            "ba_cost_func: ray\ndo_wave_correct: 0\nwarp_type: plane\n");
}

TEST(LiveCalibratorSettings, TextThatIsNotJsonOrOfTheWrongKindThrows) {
  // The first two texts are not JSON and fail while parsing (RuntimeError). The last two parse,
  // but a value or the root has the wrong kind, and they fail on conversion (LogicError). Standard
  // output is captured to keep the logging out of the test output.
  captureStdout([] {
    EXPECT_THROW(LiveCalibrator::Settings("{\"min_matches\": 5,"), Json::RuntimeError);
    EXPECT_THROW(LiveCalibrator::Settings("cameras_info=/x"), Json::RuntimeError);
    EXPECT_THROW(LiveCalibrator::Settings("{\"min_matches\": \"five\"}"), Json::LogicError);
    EXPECT_THROW(LiveCalibrator::Settings("[1, 2]"), Json::LogicError);
  });
}

TEST(LiveCalibratorSettings, ConstructionWritesItsStagesAndBundleAdjustmentOnlyWhenChosen) {
  struct Case {
    std::string adjust;
    bool lines;
  };
  // The cost function is always named in the log, but the conf_thresh and mask lines appear only
  // for "reproj" and "ray". "no" and the miscased "Reproj" skip them.
  for (const Case& c : {Case{"reproj", true}, Case{"ray", true}, Case{"no", false}, Case{"Reproj", false}}) {
    const LiveCalibrator::Settings s(calibJson("", "", ", \"bundle_adjust\": \"" + c.adjust + "\""));
    // The Settings is built before the capture, so only the calibrator's own construction output
    // is checked.
    const std::string log = captureStdout([&] { LiveCalibrator calib(s); });
    EXPECT_TRUE(has(log, "Enable console log: WARNING")) << log;
    EXPECT_TRUE(has(log, "Initialing features finder: SURF"));
    EXPECT_TRUE(has(log, "Initialing features matcher with match_conf: 0.5"));
    EXPECT_TRUE(has(log, "Initialing homography based transform esitmator"));
    EXPECT_TRUE(has(log, "Initialing bundle adjustment: " + c.adjust));
    EXPECT_EQ(has(log, "Bundle adjustment conf_thresh: 1\n"), c.lines) << c.adjust;
    EXPECT_EQ(has(log, "Bundle adjustment mask: xxxxx\n"), c.lines) << c.adjust;
  }
}

// ------------------------------------------------------------------------------ preparation
TEST(LiveCalibratorPrepare, DetectionSizeAndMasks) {
  struct Case {
    float scale;
    cv::Size input, detect;
    std::string mask0, mask1;
  };
  // Worked example: scale 0.5 on 1920x1080 gives 960x540. Mask 0 is camera 0's right half (x 480
  // to 959) and mask 1 is camera 1's left half (x 0 to 479). At width 961 each mask is still 480
  // wide, leaving column 480 out. Scales of -1, 0, 1 and 1.5 keep the input size.
  const Case cases[] = {
      {0.5f, {1920, 1080}, {960, 540}, "[480 x 540 from (480, 0)]", "[480 x 540 from (0, 0)]"},
      // odd width: the middle column lies in neither mask
      {0.5f, {1922, 1080}, {961, 540}, "[480 x 540 from (480, 0)]", "[480 x 540 from (0, 0)]"},
      // outside (0, 1): the input size, no resizing
      {-1.f, {640, 360}, {640, 360}, "[320 x 360 from (320, 0)]", "[320 x 360 from (0, 0)]"},
      {1.f, {640, 360}, {640, 360}, "[320 x 360 from (320, 0)]", "[320 x 360 from (0, 0)]"},
      {0.f, {640, 360}, {640, 360}, "[320 x 360 from (320, 0)]", "[320 x 360 from (0, 0)]"},
      {1.5f, {640, 360}, {640, 360}, "[320 x 360 from (320, 0)]", "[320 x 360 from (0, 0)]"},
  };
  for (const Case& c : cases) {
    std::ostringstream extra;
    extra << ", \"detect_scale\": " << c.scale;
    // Empty camera info and params paths make preparation report that undistortion is off.
    LiveCalibrator calib(LiveCalibrator::Settings(calibJson("", "", extra.str())));
    InfoRecords info;
    bool ok = false;
    const std::string log = captureStdout([&] { ok = calib.prepare(c.input); });
    ASSERT_TRUE(ok) << log;
    std::ostringstream detect;
    detect << "Detection image size: " << c.detect;
    EXPECT_TRUE(has(log, detect.str())) << log;
    EXPECT_TRUE(has(log, "Detection mask 0: " + c.mask0)) << log;
    EXPECT_TRUE(has(log, "Detection mask 1: " + c.mask1)) << log;
    EXPECT_TRUE(has(log, "!!! Undistortion is not enabled !!!"));
    // The picture of all matches is two detection images wide.
    const cv::Mat coverage = calib.visual_coverage("");
    EXPECT_EQ(coverage.size(), cv::Size(2 * c.detect.width, c.detect.height));
    EXPECT_EQ(cv::countNonZero(coverage.reshape(1)), 0);
  }
}

TEST(LiveCalibratorPrepare, CameraInfoIsScaledOrRefusedAndAFailedPreparationRefusesWork) {
  const SmallRig& data = smallRigData();
  const std::string dir = lwtest::tempDir("calib_info");
  const std::string info = dir + "/info.json";
  // Writes a camera info of size w x h with focal 0.7·w and the principal point at the image
  // centre; only its size matters to the checks below.
  auto writeInfo = [&](int w, int h) {
    std::ofstream(info) << "{\"image_size\":[" << w << "," << h << "],\"camera_matrix\":[" << 0.7 * w << ",0," << w / 2
                        << ",0," << 0.7 * w << "," << h / 2 << ",0,0,1],\"dist_coeff\":[-0.2,0.05,0,0,0,0,0,0]}";
  };
  LiveCalibrator calib(LiveCalibrator::Settings(calibJson(info, data.files.params_path)));
  InfoRecords records;
  const std::vector<cv::Mat>& frames = data.pairs[0];
  cv::Mat out;

  // Missing file, then another aspect ratio: false with the reason; nothing
  // works meanwhile.
  for (const std::string& reason : {std::string("Failed loading camera info from ") + info,
                                    std::string("Incompatible camera info for input size")}) {
    // The first pass runs before any file is written. The second writes 1280x1024 (5:4), which
    // cannot match the 640x360 input (16:9).
    if (reason[0] == 'I') writeInfo(1280, 1024);
    bool ok = true;
    std::string log = captureStdout([&] { ok = calib.prepare(cv::Size(640, 360)); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(log, "ERROR")) << log;
    EXPECT_TRUE(has(log, reason)) << log;
    // After a failed preparation, add_frame, load and evaluate each refuse with an error. They do
    // so before any feature detection, storing no frame and leaving the output empty.
    log = captureStdout([&] {
      EXPECT_FALSE(calib.add_frame(frames, "a"));
      EXPECT_FALSE(calib.load(data.files.params_path));
      EXPECT_FALSE(calib.evaluate(frames, out));
    });
    EXPECT_FALSE(has(log, "Found features")) << log;
    EXPECT_TRUE(has(log, "ERROR")) << log;
    EXPECT_TRUE(calib.frames().empty());
    EXPECT_TRUE(out.empty());
  }

  // Mended: a camera info of twice the frame size is scaled, and the same size
  // is tried again.
  writeInfo(1280, 720);
  bool ok = false;
  const std::string log = captureStdout([&] { ok = calib.prepare(cv::Size(640, 360)); });
  EXPECT_TRUE(ok) << log;
  EXPECT_TRUE(has(log, "Camera info scale by: 0.5")) << log;
  EXPECT_TRUE(has(log, "Prepare undistortion done!")) << log;
  EXPECT_TRUE(calib.load(data.files.params_path));
  EXPECT_TRUE(calib.evaluate(frames, out));
  EXPECT_FALSE(out.empty());

  // An empty size is no preparation at all.
  EXPECT_FALSE(calib.prepare(cv::Size(0, 0)));
  EXPECT_TRUE(calib.evaluate(frames, out));
}

TEST(LiveCalibratorPrepare, LoadRefusesBadFilesAndKeepsTheCalibration) {
  const SmallRig& data = smallRigData();
  const std::string dir = lwtest::tempDir("calib_load");
  // three.yml holds the rig's two cameras plus a copy of the first. aspect.yml holds the rig's
  // cameras saved for 640x480 (4:3). broken.yml is YAML that cannot be parsed.
  auto cams = data.rig.cameras();
  cams.push_back(cams[0]);
  ASSERT_TRUE(save_camera_params(dir + "/three.yml", cams, cv::Size(640, 360)));
  ASSERT_TRUE(save_camera_params(dir + "/aspect.yml", data.rig.cameras(), cv::Size(640, 480)));
  std::ofstream(dir + "/broken.yml") << "%YAML:1.0\n---\ncamera_num: [unclosed\n";

  LiveCalibrator calib(LiveCalibrator::Settings(calibJson(data.files.info_path, data.files.params_path)));
  cv::Mat out;
  // Before the first preparation there is no size to build the geometry for.
  std::string log = captureStdout([&] { EXPECT_FALSE(calib.load("")); });
  EXPECT_TRUE(has(log, "ERROR")) << log;
  EXPECT_FALSE(calib.save(dir + "/none.yml"));
  ASSERT_TRUE(calib.prepare(cv::Size(640, 360)));
  // Without a calibration the preview is refused.
  log = captureStdout([&] { EXPECT_FALSE(calib.evaluate(data.pairs[0], out)); });
  EXPECT_TRUE(has(log, "No calibration to preview with")) << log;

  // An empty path loads the camera params file named in the settings.
  ASSERT_TRUE(calib.load(""));  // the settings' file
  cv::Mat reference;
  // This preview is the reference that every later failed load must leave unchanged.
  ASSERT_TRUE(calib.evaluate(data.pairs[0], reference));

  // Frames the preview cannot take.
  const cv::Mat& f0 = data.pairs[0][0];
  cv::Mat rgba;
  cv::cvtColor(f0, rgba, cv::COLOR_BGR2BGRA);
  struct Refusal {
    std::vector<cv::Mat> frames;
    std::string text;
  };
  // Each frame set fails on count, size or type. The output given to evaluate stays empty, and the
  // log carries an error naming the offending image.
  const Refusal refusals[] = {
      {{f0}, "Unsupported image number: 1"},
      {{f0, f0, f0}, "Unsupported image number: 3"},
      {{f0, cv::Mat(359, 640, CV_8UC3)}, "Unsupported image size 1: [640 x 359]"},
      {{rgba, f0}, "Unsupported image type 0: CV_8UC4"},
  };
  for (const Refusal& r : refusals) {
    cv::Mat untouched;
    log = captureStdout([&] { EXPECT_FALSE(calib.evaluate(r.frames, untouched)); });
    EXPECT_TRUE(has(log, r.text)) << log;
    EXPECT_TRUE(has(log, "ERROR")) << log;
    EXPECT_TRUE(untouched.empty());
  }
  // An unprepared calibrator refuses with a warning, not an error.
  LiveCalibrator unprepared(LiveCalibrator::Settings(""));
  log = captureStdout([&] { EXPECT_FALSE(unprepared.evaluate(data.pairs[0], out)); });
  EXPECT_TRUE(has(log, "WARN")) << log;
  EXPECT_TRUE(has(log, "Calibrator is not prepared yet!")) << log;

  struct Case {
    std::string file, text;
  };
  const Case cases[] = {
      {dir + "/missing.yml", "Failed loading camera params from: " + dir + "/missing.yml"},
      {dir + "/broken.yml", "Failed loading camera params from: " + dir + "/broken.yml"},
      {dir + "/three.yml", "Unsupported cameras number in camera params file: 3"},
      {dir + "/aspect.yml", "Invalid camera params with incompatible aspect"},
  };
  for (const Case& c : cases) {
    log = captureStdout([&] { EXPECT_FALSE(calib.load(c.file)); });
    EXPECT_TRUE(has(log, c.text)) << log;
    EXPECT_TRUE(has(log, "ERROR")) << log;
    // The previous calibration still previews and saves unchanged.
    ASSERT_TRUE(calib.evaluate(data.pairs[0], out));
    EXPECT_EQ(lwtest::maxAbsDiff(out, reference), 0) << c.file;
  }
  // The saved file keeps the prepared size of 640x360 and the rig's focal for camera 1.
  ASSERT_TRUE(calib.save(dir + "/again.yml"));
  std::vector<cv::detail::CameraParams> saved;
  cv::Size size;
  ASSERT_TRUE(load_camera_params(dir + "/again.yml", saved, size));
  EXPECT_EQ(size, cv::Size(640, 360));
  EXPECT_DOUBLE_EQ(saved[1].focal, data.rig.cameras()[1].focal);

  // An unknown projection: the file is fine, the geometry cannot be built.
  LiveCalibrator capital(LiveCalibrator::Settings(calibJson("", "", ", \"warp_type\": \"Spherical\"")));
  ASSERT_TRUE(capital.prepare(cv::Size(640, 360)));
  log = captureStdout([&] { EXPECT_FALSE(capital.load(data.files.params_path)); });
  EXPECT_TRUE(has(log, "Unsupported projection warper type.")) << log;
  EXPECT_FALSE(capital.save(dir + "/none.yml"));
  EXPECT_FALSE(capital.evaluate(data.pairs[0], out));
}
