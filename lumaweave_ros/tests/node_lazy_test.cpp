// Lazy subscription: the cameras are subscribed only while someone listens to the stitched
// image, as the master's topic graph shows; ~lazy false keeps them subscribed.
#include <gtest/gtest.h>

#include <algorithm>

#include "rig_scene.hpp"
#include "ros_harness.hpp"
#include "support/watchdog.hpp"

namespace {

bool listens(const std::string& topic, const std::string& node) {
  const auto nodes = lwros::graphSubscribers(topic);
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

bool camerasSubscribed(const std::string& ns) {
  return listens(ns + "/left/image_raw", ns + "/lumaweave") && listens(ns + "/right/image_raw", ns + "/lumaweave");
}

bool camerasFree(const std::string& ns) {
  return lwros::graphSubscribers(ns + "/left/image_raw").empty() &&
         lwros::graphSubscribers(ns + "/right/image_raw").empty();
}

}  // namespace

TEST(NodeLazy, CamerasAreSubscribedWhileTheStitchedImageHasListeners) {
  lwtest::Watchdog watchdog(std::chrono::seconds(120), "NodeLazy");
  lwros::RigScene scene(cv::Size(320, 180), 1, "ros_lazy");
  const std::string ns = "/lazy";
  lwros::NodeOptions options;
  options.ns = ns;
  options.params = {{"settings", scene.settings_path}, {"status_rate", "20"}};
  auto node = lwros::startNode(options, lwros::workDir() + "/lazy.log");
  ros::NodeHandle nh(ns);
  ros::Publisher left = nh.advertise<sensor_msgs::Image>("left/image_raw", 10);
  ros::Publisher right = nh.advertise<sensor_msgs::Image>("right/image_raw", 10);

  // Up (its diagnostics are listed), yet no camera subscription while nobody listens.
  std::map<std::string, std::string> status;
  std::mutex mutex;
  ros::Subscriber status_sub = nh.subscribe<diagnostic_msgs::DiagnosticArray>(
      "diagnostics", 10, [&](const diagnostic_msgs::DiagnosticArrayConstPtr& m) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& kv : m->status.at(0).values) status[kv.key] = kv.value;
      });
  ASSERT_TRUE(lwros::waitUntil([&] { std::lock_guard<std::mutex> lock(mutex); return !status.empty(); }, 20))
      << node->log();
  EXPECT_TRUE(camerasFree(ns));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(status["subscribed"], "false");
  }
  EXPECT_EQ(left.getNumSubscribers(), 0u);

  // The first listener starts the cameras and the stitching.
  for (int round = 0; round < 2; ++round) {
    {
      lwros::NodeWatcher watch(ns);
      ASSERT_TRUE(lwros::waitUntil([&] { return camerasSubscribed(ns); }, 20)) << node->log();
      ASSERT_TRUE(watch.waitConnected(left, right, 20)) << node->log();
      const ros::Time stamp(100 + round, 0);
      left.publish(lwros::toMsg(scene.pairs[0][0], stamp));
      right.publish(lwros::toMsg(scene.pairs[0][1], stamp));
      ASSERT_TRUE(watch.waitStitched(stamp, 30)) << node->log();
    }
    // ... and the last one leaving stops them again.
    ASSERT_TRUE(lwros::waitUntil([&] { return camerasFree(ns); }, 20)) << node->log();
  }
  EXPECT_EQ(node->stop(), 0);

  // Always on when asked.
  options.ns = "/eager";
  options.params["lazy"] = "false";
  auto eager = lwros::startNode(options, lwros::workDir() + "/eager.log");
  EXPECT_TRUE(lwros::waitUntil([&] { return camerasSubscribed("/eager"); }, 20)) << eager->log();
  EXPECT_EQ(eager->stop(), 0);
}
