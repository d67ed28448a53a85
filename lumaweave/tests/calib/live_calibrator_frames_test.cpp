// The live calibrator's frame collection: storing, replacing and removing
// pairs, their pictures, and the refusal of bad frame pairs, on frames of a
// synthetic rig rendered from real photographs.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "calib/live_calibrator_fixture.hpp"
#include "lumaweave/live_calibrator.hpp"

using namespace lumaweave;
using lwcalib::calibJson;
using lwcalib::has;
using lwcalib::InfoRecords;
using lwcalib::SmallRig;
using lwcalib::smallRigData;
using lwtest::captureStdout;

TEST(LiveCalibratorFrames, AddReplaceRemoveAndPictures) {
  const SmallRig& data = smallRigData();
  LiveCalibrator calib(LiveCalibrator::Settings(calibJson(data.files.info_path, "")));
  EXPECT_TRUE(calib.remove_frame("nothing"));

  // The first pair prepares the calibrator for its size.
  std::string log = captureStdout([&] { ASSERT_TRUE(calib.add_frame(data.pairs[0], "b")); });
  EXPECT_TRUE(has(log, "Found features for image 0: ")) << log;
  EXPECT_TRUE(has(log, "Refined matches: ")) << log;
  ASSERT_TRUE(calib.add_frame(data.pairs[1], "a"));
  EXPECT_EQ(calib.frames(), (std::vector<std::string>{"a", "b"}));

  cv::Mat picture_a, picture_b;
  ASSERT_TRUE(calib.visual_matches("a", picture_a));
  ASSERT_TRUE(calib.visual_matches("b", picture_b));
  EXPECT_EQ(picture_a.size(), cv::Size(1280, 360));
  EXPECT_GT(lwtest::maxAbsDiff(picture_a, picture_b), 0);
  EXPECT_FALSE(calib.visual_matches("c", picture_a));

  // Replacing "a" with the pair of "b" stores only the second.
  log = captureStdout([&] { ASSERT_TRUE(calib.add_frame(data.pairs[0], "a")); });
  EXPECT_TRUE(has(log, "Replace detection: a")) << log;
  EXPECT_EQ(calib.frames(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(calib.visual_matches("a", picture_a));
  EXPECT_EQ(lwtest::maxAbsDiff(picture_a, picture_b), 0);
  // The stored picture is a copy: the caller's changes stay with the caller.
  picture_a.setTo(cv::Scalar::all(7));
  ASSERT_TRUE(calib.visual_matches("a", picture_a));
  EXPECT_EQ(lwtest::maxAbsDiff(picture_a, picture_b), 0);

  // Coverage: matches lie only in the halves facing the overlap (the detection
  // masks): between the middle of camera 0's image and the middle of camera
  // 1's, up to the circles' radius.
  const cv::Mat coverage = calib.visual_coverage("a");
  ASSERT_EQ(coverage.size(), cv::Size(1280, 360));
  cv::Mat grey;
  cv::cvtColor(coverage, grey, cv::COLOR_BGR2GRAY);
  EXPECT_GT(cv::countNonZero(grey), 1000);
  EXPECT_EQ(cv::countNonZero(grey.colRange(0, 320 - 12)), 0);
  EXPECT_EQ(cv::countNonZero(grey.colRange(960 + 12, 1280)), 0);
  // The selected pair is red, the others yellowish.
  std::vector<cv::Mat> ch;
  cv::split(coverage, ch);
  EXPECT_GT(cv::countNonZero((ch[2] > 128) & (ch[1] < 40)), 100);
  cv::split(calib.visual_coverage("zz"), ch);
  EXPECT_EQ(cv::countNonZero((ch[2] > 128) & (ch[1] < 40)), 0);

  log = captureStdout([&] { EXPECT_TRUE(calib.remove_frame("a")); });
  EXPECT_TRUE(has(log, "Remove images: a")) << log;
  EXPECT_EQ(calib.frames(), (std::vector<std::string>{"b"}));

  // Preparing the same size keeps the pairs; another size drops them.
  InfoRecords records;
  log = captureStdout([&] { EXPECT_TRUE(calib.prepare(cv::Size(640, 360))); });
  EXPECT_TRUE(has(log, "WARN")) << log;
  EXPECT_TRUE(has(log, "Calibrator has been prepared on same input size")) << log;
  EXPECT_EQ(calib.frames().size(), 1u);
  EXPECT_TRUE(calib.prepare(cv::Size(1280, 720)));
  EXPECT_TRUE(calib.frames().empty());
}

TEST(LiveCalibratorFrames, RefusesBadInputAndStoresNothing) {
  const SmallRig& data = smallRigData();
  LiveCalibrator calib(LiveCalibrator::Settings(calibJson("", "")));
  const std::vector<cv::Mat>& good = data.pairs[0];
  ASSERT_TRUE(calib.add_frame(good, "kept"));

  const cv::Mat grey(360, 640, CV_8UC3, cv::Scalar::all(128));
  cv::Mat unrelated = cv::imread(lwtest::dataPath("box_in_scene.png"), cv::IMREAD_COLOR);
  cv::resize(unrelated, unrelated, cv::Size(640, 360));
  cv::Mat texture = cv::imread(lwtest::dataPath("starry_night.jpg"), cv::IMREAD_COLOR);
  cv::resize(texture, texture, cv::Size(640, 360));
  cv::Mat rgba;
  cv::cvtColor(good[1], rgba, cv::COLOR_BGR2BGRA);

  struct Case {
    std::vector<cv::Mat> frames;
    std::string id, text;
  };
  const Case cases[] = {
      {{good[0]}, "x", "Invalid input images number: 1"},
      {{good[0], good[1], good[1]}, "x", "Invalid input images number: 3"},
      {good, "", "Invalid empty frame id!"},
      {{good[0], cv::Mat(360, 641, CV_8UC3, cv::Scalar::all(1))}, "x", "Invalid input image size 1: [641 x 360]"},
      {{cv::Mat(), good[1]}, "x", "Invalid input image size 0: [0 x 0]"},
      {{good[0], rgba}, "x", "Invalid input image type 1: CV_8UC4"},
      {{grey, grey}, "x", "Too less feature found for image 0"},
      {{good[0], grey}, "x", "Too less feature found for image 1"},
      {{unrelated, texture}, "kept", "Too less "},
  };
  for (const Case& c : cases) {
    bool ok = true;
    const std::string log = captureStdout([&] { ok = calib.add_frame(c.frames, c.id); });
    EXPECT_FALSE(ok) << c.text;
    EXPECT_TRUE(has(log, c.text)) << log;
    if (c.text.rfind("Invalid", 0) == 0) {
      EXPECT_FALSE(has(log, "Found features")) << log;
    }
    EXPECT_EQ(calib.frames(), std::vector<std::string>{"kept"});
  }
  // The refused unrelated pair did not replace the stored one of the same id.
  cv::Mat picture;
  ASSERT_TRUE(calib.visual_matches("kept", picture));
  EXPECT_GT(cv::countNonZero(picture.reshape(1) != 0), 0);
}
