// The node against a real master: the library's stitch of each pair, stamps carried over, unpaired
// frames dropped and counted, a new frame size prepared again, and a recorded bag played back.
#include <gtest/gtest.h>

#include <cv_bridge/cv_bridge.h>
#include <rosbag/bag.h>

#include "rig_scene.hpp"
#include "ros_harness.hpp"
#include "support/scene.hpp"
#include "support/watchdog.hpp"

using lwros::count;

namespace {

// Copies a message into a BGR Mat, converting it first if its encoding is not bgr8.
cv::Mat imageOf(const sensor_msgs::ImageConstPtr& msg) { return cv_bridge::toCvCopy(msg, "bgr8")->image; }

// Publishers for both camera topics in one namespace. pair() gives both frames the same stamp so
// the node matches them.
struct Publishers {
  explicit Publishers(const std::string& ns) {
    ros::NodeHandle nh(ns);
    left = nh.advertise<sensor_msgs::Image>("left/image_raw", 10);
    right = nh.advertise<sensor_msgs::Image>("right/image_raw", 10);
  }
  void pair(const std::vector<cv::Mat>& frames, const ros::Time& stamp) {
    left.publish(lwros::toMsg(frames[0], stamp));
    right.publish(lwros::toMsg(frames[1], stamp));
  }
  ros::Publisher left, right;
};

}  // namespace

// The parameter is the node's async flag; the suite below runs once with false (Sync) and once
// with true (Async).
class NodeStitch : public testing::TestWithParam<bool> {};

TEST_P(NodeStitch, PublishesTheLibrarysStitchOfEachPairDropsUnpairedFramesAndFollowsTheFrameSize) {
  lwtest::Watchdog watchdog(std::chrono::seconds(120), "NodeStitch");
  const bool async = GetParam();
  // Separate namespaces and scene tags keep the two runs apart, for example /stitch_async with tag
  // rosstitch_async.
  const std::string ns = async ? "/stitch_async" : "/stitch_sync";
  lwros::RigScene scene(cv::Size(320, 180), 4, std::string("ros") + ns.substr(1));
  // This is the same rig apart from a 256x144 frame size, so only the size change forces a new
  // preparation.
  lwrig::RigSetup small_setup = scene.rig.setup();
  small_setup.frame_size = cv::Size(256, 144);
  const auto small_pairs = lwros::videoPairs(lwrig::Rig(small_setup), 2);

  lwros::NodeOptions options;
  options.ns = ns;
  options.params = {{"settings", scene.settings_path}, {"async", async ? "true" : "false"},
                    {"frame_id", "rig_pano"}, {"status_rate", "20"}};
  auto node = lwros::startNode(options, lwros::workDir() + ns + ".log");
  lwros::NodeWatcher watch(ns);
  Publishers pub(ns);
  ASSERT_TRUE(watch.waitConnected(pub.left, pub.right, 20)) << node->log();

  // Each pair is sent once the previous one is out, so none is skipped for a busy stitcher.
  const ros::Time base(1000, 0);
  // Publishes a pair, waits up to 30 s for the output with that stamp, and checks frame_id,
  // encoding and pixels against libraryStitch of the same frames.
  auto sendAndCompare = [&](const std::vector<cv::Mat>& frames, const ros::Time& stamp) {
    pub.pair(frames, stamp);
    const auto out = watch.waitStitched(stamp, 30);
    ASSERT_TRUE(out) << "no output for stamp " << stamp << "\n" << node->log();
    EXPECT_EQ(out->header.frame_id, "rig_pano");
    EXPECT_EQ(out->encoding, "bgr8");
    const cv::Mat expected = lwros::libraryStitch(scene.settings_text, frames);
    const cv::Mat got = imageOf(out);
    // Stops before the pixel comparison when the sizes differ.
    ASSERT_EQ(got.size(), expected.size());
    // The pipeline works in RGBA: the same pixels, through one more conversion each way.
    EXPECT_LE(lwtest::maxAbsDiff(got, expected), async ? 1.0 : 0.0) << stamp;
  };
  // Stamps are base + 0, 0.1 and 0.2 s.
  for (int k = 0; k < 3; ++k) {
    sendAndCompare(scene.pairs[k], base + ros::Duration(0.1 * k));
    // An ASSERT inside the lambda only leaves the lambda; this check ends the test body as well.
    if (HasFatalFailure()) return;
  }

  // A left frame whose partner never comes: dropped once the next pair is out, and counted.
  pub.left.publish(lwros::toMsg(scene.pairs[3][0], base + ros::Duration(0.3)));
  // The lone left frame has stamp 0.3 and this pair has 0.4.
  sendAndCompare(scene.pairs[3], base + ros::Duration(0.4));
  if (HasFatalFailure()) return;
  // 4 stitched is the three earlier pairs plus pair 3; 1 dropped is the lone left frame.
  EXPECT_TRUE(watch.waitStatus([](const auto& s) { return count(s, "stitched") == 4 && count(s, "dropped") == 1; }, 10));
  auto status = watch.lastStatus();
  // 5 left frames are the four paired ones plus the lone frame; the right side only ever sent 4.
  EXPECT_EQ(count(status, "frames_left"), 5u);
  EXPECT_EQ(count(status, "frames_right"), 4u);
  EXPECT_EQ(count(status, "paired"), 4u);
  EXPECT_EQ(count(status, "refused"), 0u);
  // All frames so far are 320x180, so one preparation is expected.
  EXPECT_EQ(count(status, "preparations"), 1u);
  // output_size is formatted as width "x" height of the last stitched image.
  EXPECT_EQ(status["output_size"], std::to_string(imageOf(watch.stitched().back()).cols) + "x" +
                                       std::to_string(imageOf(watch.stitched().back()).rows));

  // Smaller frames: prepared again, and the output is the library's for that size.
  const cv::Size big_out = imageOf(watch.stitched().back()).size();
  for (int k = 0; k < 2; ++k) {
    // Stamps are 0.5 and 0.6 s, after everything sent at the larger size.
    sendAndCompare(small_pairs[k], base + ros::Duration(0.5 + 0.1 * k));
    if (HasFatalFailure()) return;
  }
  EXPECT_NE(imageOf(watch.stitched().back()).size(), big_out);
  // The new size adds a second preparation, and its two pairs raise stitched from 4 to 6.
  EXPECT_TRUE(watch.waitStatus([](const auto& s) { return count(s, "preparations") == 2 && count(s, "stitched") == 6; }, 10))
      << node->log();
  EXPECT_GT(std::stod(watch.lastStatus()["stitch_ms_mean"]), 0.0);
  EXPECT_EQ(node->stop(), 0) << node->log();
}

INSTANTIATE_TEST_SUITE_P(Node, NodeStitch, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Async" : "Sync"); });

// Five pairs are written 0.25 s apart. Each right frame is recorded 2 ms after its left in bag
// time but keeps the left's header stamp, and the node must still pair all five without drops.
TEST(NodeBag, StitchesABagPlayedWithRosbagPlay) {
  lwtest::Watchdog watchdog(std::chrono::seconds(120), "NodeBag");
  lwros::RigScene scene(cv::Size(320, 180), 5, "ros_bag");
  const std::string bag_path = lwros::workDir() + "/rig.bag";
  const ros::Time base(2000, 0);
  {
    // The bag is closed at the end of this scope, before rosbag play reads it.
    rosbag::Bag bag(bag_path, rosbag::bagmode::Write);
    for (size_t k = 0; k < scene.pairs.size(); ++k) {
      const ros::Time stamp = base + ros::Duration(0.25 * k);
      bag.write("/bag/left/image_raw", stamp, lwros::toMsg(scene.pairs[k][0], stamp));
      bag.write("/bag/right/image_raw", stamp + ros::Duration(0.002), lwros::toMsg(scene.pairs[k][1], stamp));
    }
  }
  lwros::NodeOptions options;
  options.ns = "/bag";
  options.params = {{"settings", scene.settings_path}, {"status_rate", "20"}};
  auto node = lwros::startNode(options, lwros::workDir() + "/bag.log");
  lwros::NodeWatcher watch("/bag");
  // Waits until the master lists the node's output topic, which shows the node has started.
  ASSERT_TRUE(lwros::waitUntil([] {
    ros::master::V_TopicInfo topics;
    ros::master::getTopics(topics);
    for (const auto& t : topics)
      if (t.name == "/bag/stitched/image") return true;
    return false;
  }, 20)) << node->log();

  // rosbag play sends right after its delay: the subscriptions must be connected by then.
  lwros::Process play({"rosbag", "play", "-q", "-d", "2", bag_path}, lwros::workDir() + "/rosbag_play.log");
  // rosbag play must finish with status 0 within 60 s.
  ASSERT_EQ(play.waitExit(60), 0) << play.log();
  const bool all = watch.waitStatus([](const auto& s) { return count(s, "paired") == 5; }, 10);
  std::string status;
  // Dumps the last status as key=value pairs so a failure shows every counter.
  for (const auto& [key, value] : watch.lastStatus()) status += key + "=" + value + " ";
  ASSERT_TRUE(all) << status << "\n" << node->log();
  for (size_t k = 0; k < scene.pairs.size(); ++k) {
    const ros::Time stamp = base + ros::Duration(0.25 * k);
    const auto out = watch.waitStitched(stamp, 10);
    ASSERT_TRUE(out) << "no output for stamp " << stamp << "\n" << node->log();
    EXPECT_EQ(lwtest::maxAbsDiff(imageOf(out), lwros::libraryStitch(scene.settings_text, scene.pairs[k])), 0.0) << k;
  }
  EXPECT_EQ(count(watch.lastStatus(), "dropped"), 0u);
}

// roslaunch remaps the cameras to /cams/left and /cams/right and sets frame_id to launched; the
// output must still match the library's stitch exactly.
TEST(NodeLaunch, TheLaunchFileStartsTheNodeOnTheUsualTopics) {
  lwtest::Watchdog watchdog(std::chrono::seconds(120), "NodeLaunch");
  lwros::RigScene scene(cv::Size(320, 180), 1, "ros_launch");
  lwros::Process launch({"roslaunch", "lumaweave_ros", "lumaweave.launch", "settings:=" + scene.settings_path,
                         "frame_id:=launched", "left:=/cams/left", "right:=/cams/right"},
                        lwros::workDir() + "/roslaunch.log");
  // Watching "/" subscribes to /stitched/image and /diagnostics, where the launch file puts the
  // node's output.
  lwros::NodeWatcher watch("/");
  ros::NodeHandle nh;
  ros::Publisher left = nh.advertise<sensor_msgs::Image>("/cams/left", 10);
  ros::Publisher right = nh.advertise<sensor_msgs::Image>("/cams/right", 10);
  ASSERT_TRUE(watch.waitConnected(left, right, 30)) << launch.log();
  const ros::Time stamp(5000, 0);
  left.publish(lwros::toMsg(scene.pairs[0][0], stamp));
  right.publish(lwros::toMsg(scene.pairs[0][1], stamp));
  const auto out = watch.waitStitched(stamp, 20);
  ASSERT_TRUE(out) << launch.log();
  EXPECT_EQ(out->header.frame_id, "launched");
  EXPECT_EQ(lwtest::maxAbsDiff(imageOf(out), lwros::libraryStitch(scene.settings_text, scene.pairs[0])), 0.0);
  EXPECT_EQ(launch.stop(), 0) << launch.log();
}
