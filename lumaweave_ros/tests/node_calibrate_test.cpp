// Calibration from ROS: pairs collected from the topics, the estimate saved and used by the
// stitcher, and the services' answers when there is nothing to work with.
#include <gtest/gtest.h>

#include <cv_bridge/cv_bridge.h>
#include <std_srvs/Trigger.h>

#include "calib/live_calibrator_fixture.hpp"
#include <opencv2/imgproc.hpp>

#include "lumaweave/camera_params.hpp"
#include "lumaweave/undistorter.hpp"
#include "rig_scene.hpp"
#include "ros_harness.hpp"
#include "support/watchdog.hpp"

using lwros::count;

namespace {

std_srvs::Trigger::Response call(const std::string& name) {
  std_srvs::Trigger srv;
  EXPECT_TRUE(ros::service::call(name, srv)) << name;
  return srv.response;
}

// The calibrator's view of a pair: each frame undistorted with the rig's camera info, as the
// calibrator detects in it (no detection scale set).
std::vector<cv::Mat> detectionViews(const std::string& info_path, const std::vector<cv::Mat>& pair) {
  cv::Mat K, D;
  cv::Size size;
  EXPECT_TRUE(lumaweave::load_camera_info_json(info_path, K, D, size));
  EXPECT_EQ(size, pair[0].size());
  lumaweave::Undistorter undistorter(cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  undistorter.prepare(pair[0].size(), K, D, 1.0);
  std::vector<cv::Mat> views(2);
  for (int i = 0; i < 2; ++i) undistorter.warp(pair[i], views[i]);
  return views;
}

// The share of the picture's pixels that equal the two views side by side (left view on the
// left); the drawn marks are the rest.
double shareOfFramePixels(const sensor_msgs::ImageConstPtr& msg, const std::vector<cv::Mat>& views) {
  const cv::Mat picture = cv_bridge::toCvCopy(msg, "bgr8")->image;
  cv::Mat both;
  cv::hconcat(views[0], views[1], both);
  if (picture.size() != both.size()) return -1;
  cv::Mat diff, channels[3];
  cv::absdiff(picture, both, diff);
  cv::split(diff, channels);
  const cv::Mat differs = channels[0] | channels[1] | channels[2];
  return 1.0 - double(cv::countNonZero(differs)) / double(differs.total());
}

// What a subscriber that comes now gets on a latched topic: the picture published at or after
// `since`, or an empty pointer.
sensor_msgs::ImageConstPtr latched(ros::NodeHandle& nh, const std::string& topic, const ros::Time& since) {
  std::mutex mutex;
  sensor_msgs::ImageConstPtr got;
  ros::Subscriber sub = nh.subscribe<sensor_msgs::Image>(topic, 1, [&](const sensor_msgs::ImageConstPtr& m) {
    std::lock_guard<std::mutex> lock(mutex);
    got = m;
  });
  lwros::waitUntil([&] { std::lock_guard<std::mutex> lock(mutex); return got && got->header.stamp >= since; }, 10);
  std::lock_guard<std::mutex> lock(mutex);
  return got && got->header.stamp >= since ? got : sensor_msgs::ImageConstPtr();
}

}  // namespace

TEST(NodeCalibrate, ServicesRecoverTheRigsRotationAndTheStitcherUsesIt) {
  lwtest::Watchdog watchdog(std::chrono::seconds(180), "NodeCalibrate");
  const lwrig::Rig rig(lwcalib::rigSetup(cv::Size(640, 360)));
  const lwtest::RigFiles files = lwtest::writeRig(rig, "ros_calib");
  const auto pairs = lwcalib::renderPairs(rig);
  // The stitcher starts without a calibration: the file appears when the services write it.
  const std::string calibrated = files.dir + "/calibrated.yml";
  const std::string settings = lwcalib::calibJson(files.info_path, calibrated, ", \"hessian_thresh\": 100");

  lwros::NodeOptions options;
  options.ns = "/calib";
  options.params = {{"settings", settings}, {"status_rate", "20"}};
  auto node = lwros::startNode(options, lwros::workDir() + "/calib.log");
  lwros::NodeWatcher watch("/calib");
  ros::NodeHandle nh("/calib");
  ros::Publisher left = nh.advertise<sensor_msgs::Image>("left/image_raw", 10);
  ros::Publisher right = nh.advertise<sensor_msgs::Image>("right/image_raw", 10);
  std::mutex mutex;
  sensor_msgs::ImageConstPtr matches;
  ros::Subscriber matches_sub = nh.subscribe<sensor_msgs::Image>("calibrate/matches", 1, [&](const auto& m) {
    std::lock_guard<std::mutex> lock(mutex);
    matches = m;
  });
  ASSERT_TRUE(watch.waitConnected(left, right, 20)) << node->log();
  ASSERT_TRUE(ros::service::waitForService("/calib/calibrate/reset", ros::Duration(20)));

  auto res = call("/calib/calibrate/add_pair");
  EXPECT_FALSE(res.success);
  EXPECT_EQ(res.message, "no frame pair received yet");
  res = call("/calib/calibrate/estimate");
  EXPECT_FALSE(res.success);
  EXPECT_EQ(res.message, "no pairs collected: call calibrate/add_pair first");

  ros::Time stamp(4000, 0);
  for (size_t k = 0; k < pairs.size(); ++k) {
    stamp += ros::Duration(0.1);
    left.publish(lwros::toMsg(pairs[k][0], stamp));
    right.publish(lwros::toMsg(pairs[k][1], stamp));
    // No calibration yet: each pair is paired, then refused by the stitcher.
    ASSERT_TRUE(watch.waitStatus([&](const auto& s) { return count(s, "refused") == k + 1; }, 20)) << node->log();
    res = call("/calib/calibrate/add_pair");
    EXPECT_TRUE(res.success) << res.message;
    EXPECT_EQ(res.message.rfind("pair" + std::to_string(k) + " added", 0), 0u) << res.message;
  }
  EXPECT_TRUE(lwros::waitUntil([&] { std::lock_guard<std::mutex> lock(mutex); return bool(matches); }, 10));
  EXPECT_EQ(watch.stitched().size(), 0u);
  EXPECT_TRUE(node->log().find("stitcher preparation failed") != std::string::npos) << node->log();

  // Subscribers that come later get the pictures of the last pair, its matches and the
  // coverage drawn over the calibrator's view of that pair's frames.
  const std::vector<cv::Mat> last_views = detectionViews(files.info_path, pairs.back());
  for (const char* topic : {"calibrate/matches", "calibrate/coverage"}) {
    SCOPED_TRACE(topic);
    const auto picture = latched(nh, topic, ros::Time(0));
    ASSERT_TRUE(picture);
    const double share = shareOfFramePixels(picture, last_views);
    std::cout << topic << " after the last pair: " << share << " of the pixels are the frames'" << std::endl;
    EXPECT_GT(share, 0.5);
    EXPECT_LT(share, 1.0);  // and the matches are drawn
  }

  // The newest pair from the cameras has another size: the preview of the estimate is drawn
  // on the last pair added instead, and every picture is this estimate's.
  stamp += ros::Duration(0.1);
  cv::Mat small[2];
  for (int i = 0; i < 2; ++i) cv::resize(pairs[0][i], small[i], pairs[0][i].size() / 2, 0, 0, cv::INTER_AREA);
  left.publish(lwros::toMsg(small[0], stamp));
  right.publish(lwros::toMsg(small[1], stamp));
  ASSERT_TRUE(watch.waitStatus([&](const auto& s) { return count(s, "refused") == pairs.size() + 1; }, 20))
      << node->log();
  const ros::Time before_estimate = ros::Time::now();
  res = call("/calib/calibrate/estimate");
  ASSERT_TRUE(res.success) << res.message << "\n" << node->log();
  for (const char* topic : {"calibrate/matches", "calibrate/coverage", "calibrate/preview"}) {
    SCOPED_TRACE(topic);
    const auto picture = latched(nh, topic, before_estimate);
    ASSERT_TRUE(picture) << "no picture of this estimate";
    if (std::string(topic) != "calibrate/preview") {
      EXPECT_GT(shareOfFramePixels(picture, last_views), 0.5);
    }
  }
  std::vector<cv::detail::CameraParams> cams;
  cv::Size calib_size;
  ASSERT_TRUE(lumaweave::load_camera_params(calibrated, cams, calib_size));
  ASSERT_EQ(cams.size(), 2u);
  const double rot_err = lwcalib::relativeRotationError(cams, rig.cameras());
  std::cout << "calibration from ROS: relative rotation error " << rot_err << " deg" << std::endl;
  EXPECT_LT(rot_err, 0.3);

  // The next pair is stitched with the new calibration, as the library stitches it.
  stamp += ros::Duration(0.1);
  left.publish(lwros::toMsg(pairs[0][0], stamp));
  right.publish(lwros::toMsg(pairs[0][1], stamp));
  const auto out = watch.waitStitched(stamp, 30);
  ASSERT_TRUE(out) << node->log();
  const cv::Mat expected = lwros::libraryStitch(lwtest::settingsJson(files.info_path, calibrated), pairs[0]);
  EXPECT_EQ(lwtest::maxAbsDiff(cv_bridge::toCvCopy(out, "bgr8")->image, expected), 0.0);

  res = call("/calib/calibrate/reset");
  EXPECT_TRUE(res.success);
  res = call("/calib/calibrate/estimate");
  EXPECT_FALSE(res.success);

  // A pair the two cameras do not share (a blank left view, noise on the right): the answer
  // carries the calibrator's own reason.
  stamp += ros::Duration(0.1);
  const cv::Mat blank(pairs[0][0].size(), CV_8UC3, cv::Scalar::all(90));
  cv::Mat noise(pairs[0][0].size(), CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
  left.publish(lwros::toMsg(blank, stamp));
  right.publish(lwros::toMsg(noise, stamp));
  ASSERT_TRUE(watch.waitStitched(stamp, 30)) << node->log();
  res = call("/calib/calibrate/add_pair");
  EXPECT_FALSE(res.success);
  EXPECT_EQ(res.message.rfind("pair refused: Too less ", 0), 0u) << res.message;
  EXPECT_EQ(node->stop(), 0);
}
