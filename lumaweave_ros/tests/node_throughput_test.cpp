// Pairs per second through the node at 1280x720, next to the library's own rate on the same
// frames (upload, process, download: what the node does per pair). Prints the figures; the
// assertions only check that every pair is accounted for.
#include <gtest/gtest.h>

#include <cv_bridge/cv_bridge.h>

#include "lumaweave/live_stitcher.hpp"
#include "rig_scene.hpp"
#include "ros_harness.hpp"
#include "support/rig_fixture.hpp"
#include "support/watchdog.hpp"

using lwros::count;
using Clock = std::chrono::steady_clock;

namespace {

const lwros::RigScene& bigScene() {
  static const lwros::RigScene scene(cv::Size(1280, 720), 4, "ros_throughput");
  return scene;
}

constexpr int kPairs = 40;

double libraryRate(const lwros::RigScene& scene) {
  lumaweave::LiveStitcher stitcher{lumaweave::LiveStitcher::Settings(scene.settings_text)};
  stitcher.prepare(scene.pairs[0][0].size(), false);
  lumaweave::cuda::GpuMat out;
  cv::Mat host;
  stitcher.process(lwtest::upload(scene.pairs[0]), out);  // warm-up
  const auto start = Clock::now();
  for (int k = 0; k < kPairs; ++k) {
    EXPECT_TRUE(stitcher.process(lwtest::upload(scene.pairs[k % scene.pairs.size()]), out));
    out.download(host);
  }
  return kPairs / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

class NodeThroughput : public testing::TestWithParam<bool> {};

TEST_P(NodeThroughput, PairsPerSecondAt1280x720) {
  lwtest::Watchdog watchdog(std::chrono::seconds(240), "NodeThroughput");
  const bool async = GetParam();
  const lwros::RigScene& scene = bigScene();
  const std::string ns = async ? "/tp_async" : "/tp_sync";
  lwros::NodeOptions options;
  options.ns = ns;
  options.params = {{"settings", scene.settings_path}, {"async", async ? "true" : "false"},
                    {"queue_size", "100"}, {"sync_queue_size", "100"}, {"status_rate", "20"}};
  auto node = lwros::startNode(options, lwros::workDir() + ns + ".log");
  lwros::NodeWatcher watch(ns);
  ros::NodeHandle nh(ns);
  ros::Publisher left = nh.advertise<sensor_msgs::Image>("left/image_raw", 200);
  ros::Publisher right = nh.advertise<sensor_msgs::Image>("right/image_raw", 200);
  ASSERT_TRUE(watch.waitConnected(left, right, 20)) << node->log();

  std::vector<sensor_msgs::ImagePtr> msgs[2];
  const ros::Time base(6000, 0);
  for (int k = 0; k < kPairs + 1; ++k)
    for (int i = 0; i < 2; ++i)
      msgs[i].push_back(lwros::toMsg(scene.pairs[k % scene.pairs.size()][i], base + ros::Duration(0.04 * k)));
  // Warm-up pair: preparation is not part of the rate.
  left.publish(msgs[0][0]);
  right.publish(msgs[1][0]);
  ASSERT_TRUE(watch.waitStitched(base, 30)) << node->log();

  // Open loop: every pair as fast as the publisher goes; the node stitches what it can and
  // skips the pairs that arrive while it is busy.
  const auto start = Clock::now();
  for (int k = 1; k <= kPairs; ++k) {
    left.publish(msgs[0][k]);
    right.publish(msgs[1][k]);
  }
  const ros::Time last = base + ros::Duration(0.04 * kPairs);
  ASSERT_TRUE(watch.waitStitched(last, 120)) << node->log();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t stitched = watch.stitched().size() - 1;
  ASSERT_TRUE(watch.waitStatus([&](const auto& s) { return count(s, "paired") == kPairs + 1u; }, 20)) << node->log();
  ASSERT_TRUE(watch.waitStatus([&](const auto& s) {
    return count(s, "stitched") + count(s, "skipped") + count(s, "refused") == kPairs + 1u;
  }, 20)) << node->log();
  const auto status = watch.lastStatus();
  EXPECT_EQ(count(status, "dropped"), 0u);
  EXPECT_EQ(count(status, "refused"), 0u);

  const double node_rate = stitched / elapsed;

  // Lockstep: each pair sent once the one before is out (the rate a single in-flight pair allows,
  // transport both ways included; no publisher load competing with the node).
  const int lockstep = 20;
  const ros::Time base2(7000, 0);
  const auto start2 = Clock::now();
  for (int k = 0; k < lockstep; ++k) {
    const ros::Time stamp = base2 + ros::Duration(0.04 * k);
    left.publish(lwros::toMsg(scene.pairs[k % scene.pairs.size()][0], stamp));
    right.publish(lwros::toMsg(scene.pairs[k % scene.pairs.size()][1], stamp));
    ASSERT_TRUE(watch.waitStitched(stamp, 30)) << node->log();
  }
  const double lockstep_rate = lockstep / std::chrono::duration<double>(Clock::now() - start2).count();

  const double lib_rate = libraryRate(scene);
  std::printf("lumaweave_node %s at 1280x720: open loop %.1f stitched pairs/s (%zu of %d, %llu skipped while busy, "
              "stitch_ms_mean %s), lockstep %.1f pairs/s; library upload+process+download %.1f pairs/s; "
              "node/library %.2f (open loop), %.2f (lockstep)\n",
              async ? "async" : "sync", node_rate, stitched, kPairs,
              (unsigned long long)count(status, "skipped"), status.at("stitch_ms_mean").c_str(), lockstep_rate,
              lib_rate, node_rate / lib_rate, lockstep_rate / lib_rate);
  RecordProperty("node_lockstep_pairs_per_second", std::to_string(lockstep_rate));
  RecordProperty("node_pairs_per_second", std::to_string(node_rate));
  RecordProperty("library_pairs_per_second", std::to_string(lib_rate));
  EXPECT_EQ(node->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Node, NodeThroughput, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Async" : "Sync"); });
