// Bad input: encodings cv_bridge converts and those it cannot, empty and truncated images,
// frames of different sizes, and settings that do not load.
#include <fstream>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cv_bridge/cv_bridge.h>
#include <opencv2/imgproc.hpp>

#include "rig_scene.hpp"
#include "ros_harness.hpp"
#include "support/scene.hpp"
#include "support/watchdog.hpp"

using lwros::count;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

sensor_msgs::ImagePtr emptyImage(const ros::Time& stamp) {
  sensor_msgs::ImagePtr m = boost::make_shared<sensor_msgs::Image>();
  m->header.stamp = stamp;
  m->encoding = "bgr8";
  return m;
}

sensor_msgs::ImagePtr encoded(const cv::Mat& bgr, const std::string& encoding, const ros::Time& stamp) {
  cv_bridge::CvImage img;
  img.header.stamp = stamp;
  img.encoding = encoding;
  if (encoding == "rgb8") cv::cvtColor(bgr, img.image, cv::COLOR_BGR2RGB);
  else if (encoding == "bgra8") cv::cvtColor(bgr, img.image, cv::COLOR_BGR2BGRA);
  else if (encoding == "mono8") cv::cvtColor(bgr, img.image, cv::COLOR_BGR2GRAY);
  else if (encoding == "32FC1") {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    gray.convertTo(img.image, CV_32F);
  } else img.image = bgr;
  return img.toImageMsg();
}

}  // namespace

// Each case publishes its own left frame with a good right frame at a new stamp. A convertible
// frame must give output equal to the library's stitch of the expected BGR frame. A refused one
// must raise the refused counter by one and log its message. The test then floods identical
// refusals to check log limiting, and ends with a good pair to show stitching still works.
TEST(NodeInput, ConvertsWhatCvBridgeCanAndRefusesTheRestWithALoggedError) {
  lwtest::Watchdog watchdog(std::chrono::seconds(120), "NodeInput");
  // Two pairs at 320x180: pairs[0] feeds every case and pairs[1] is the final good pair.
  lwros::RigScene scene(cv::Size(320, 180), 2, "ros_input");
  lwros::NodeOptions options;
  options.ns = "/input";
  options.params = {{"settings", scene.settings_path}, {"status_rate", "20"}};
  auto node = lwros::startNode(options, lwros::workDir() + "/input.log");
  lwros::NodeWatcher watch("/input");
  ros::NodeHandle nh("/input");
  ros::Publisher left = nh.advertise<sensor_msgs::Image>("left/image_raw", 10);
  ros::Publisher right = nh.advertise<sensor_msgs::Image>("right/image_raw", 10);
  // Publishing before both directions are connected would lose the first frames.
  ASSERT_TRUE(watch.waitConnected(left, right, 20)) << node->log();

  // error empty means the pair must be stitched, and only then is expected_left called; refused
  // cases leave it nullptr.
  struct Case {
    std::string what;
    std::function<sensor_msgs::ImagePtr(const ros::Time&)> left;
    std::string error;  // empty: converted and stitched
    std::function<cv::Mat()> expected_left;  // the BGR frame the conversion must give
  };
  const std::vector<cv::Mat>& pair = scene.pairs[0];
  // mono8 drops colour, so the frame the node can recover is the gray image spread back over three
  // equal channels, not pair[0].
  auto gray_bgr = [&] {
    cv::Mat g, out;
    cv::cvtColor(pair[0], g, cv::COLOR_BGR2GRAY);
    cv::cvtColor(g, out, cv::COLOR_GRAY2BGR);
    return out;
  };
  const std::vector<Case> cases = {
      {"rgb8", [&](const ros::Time& t) { return encoded(pair[0], "rgb8", t); }, "", [&] { return pair[0]; }},
      {"bgra8", [&](const ros::Time& t) { return encoded(pair[0], "bgra8", t); }, "", [&] { return pair[0]; }},
      {"mono8", [&](const ros::Time& t) { return encoded(pair[0], "mono8", t); }, "", gray_bgr},
      {"32FC1", [&](const ros::Time& t) { return encoded(pair[0], "32FC1", t); },
       "left frame refused: cannot convert encoding '32FC1' to bgr8", nullptr},
      {"unknown encoding", [&](const ros::Time& t) {
         // A valid bgr8 payload is relabelled, so only the encoding string is wrong.
         auto m = encoded(pair[0], "bgr8", t);
         m->encoding = "yuv_weird";
         return m;
       }, "left frame refused: unknown encoding 'yuv_weird'", nullptr},
      {"empty", [&](const ros::Time& t) {
         auto m = encoded(pair[0], "bgr8", t);
         m->width = m->height = m->step = 0;
         m->data.clear();
         return m;
       }, "left frame refused: empty image", nullptr},
      {"truncated", [&](const ros::Time& t) {
         // Header width, height and step stay as they are while the data is halved: 320x180 bgr8
         // has step 960 and 172800 bytes, which is cut to 86400.
         auto m = encoded(pair[0], "bgr8", t);
         m->data.resize(m->data.size() / 2);
         return m;
       }, "left frame refused: image data shorter than its header claims", nullptr},
      {"sizes differ", [&](const ros::Time& t) {
         // Only the left frame is shrunk to 160x90; the right stays 320x180, which gives the sizes
         // quoted in the expected message.
         cv::Mat half;
         cv::resize(pair[0], half, cv::Size(160, 90));
         return encoded(half, "bgr8", t);
       }, "pair refused: left frame [160 x 90] and right frame [320 x 180] differ in size", nullptr},
  };
  // Stamps start at 3000 s and grow by 0.1 s before each publish, so waitStitched can tell every
  // pair apart.
  ros::Time stamp(3000, 0);
  // The expected running total of the node's refused counter, which is compared exactly after each
  // refusal.
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stamp += ros::Duration(0.1);
    left.publish(c.left(stamp));
    // The right frame is always good and carries the same stamp, so the pair is matched and only
    // the left frame decides the outcome.
    right.publish(lwros::toMsg(pair[1], stamp));
    if (c.error.empty()) {
      const auto out = watch.waitStitched(stamp, 20);
      ASSERT_TRUE(out) << node->log();
      // Exact equality (0.0) means rgb8 and bgra8 must convert back to the very same BGR pixels.
      const cv::Mat expected = lwros::libraryStitch(scene.settings_text, {c.expected_left(), pair[1]});
      EXPECT_EQ(lwtest::maxAbsDiff(cv_bridge::toCvCopy(out, "bgr8")->image, expected), 0.0);
    } else {
      ++refused;
      EXPECT_TRUE(watch.waitStatus([&](const auto& s) { return count(s, "refused") == refused; }, 10))
          << node->log();
      EXPECT_TRUE(lwros::waitUntil([&] { return has(node->log(), c.error); }, 5)) << node->log();
    }
  }
  // The same refusal frame after frame: logged once a second at most, with its count.
  const std::string empty_error = "left frame refused: empty image";
  // Lines already logged by the earlier empty case are counted here and excluded from the limit
  // check below.
  const std::size_t logged_before = occurrences(node->log(), empty_error);
  // Twelve refusals 0.06 s apart span about 0.72 s, so they all fall in one second.
  for (int i = 0; i < 12; ++i) {
    stamp += ros::Duration(0.1);
    left.publish(emptyImage(stamp));
    right.publish(lwros::toMsg(pair[1], stamp));
    ++refused;
    ros::WallDuration(0.06).sleep();  // within the second, but no faster than the subscriptions' queues
  }
  // Every refusal is counted, even when its log line is suppressed.
  EXPECT_TRUE(watch.waitStatus([&](const auto& s) { return count(s, "refused") == refused; }, 10)) << node->log();
  // Sleeping past one second lets the next refusal close the period and log the summary with its
  // count.
  ros::WallDuration(1.2).sleep();
  stamp += ros::Duration(0.1);
  left.publish(emptyImage(stamp));
  right.publish(lwros::toMsg(pair[1], stamp));
  ++refused;
  EXPECT_TRUE(lwros::waitUntil([&] { return has(node->log(), " more like it in the last "); }, 5)) << node->log();
  // At most four of the 13 new refusals may appear as their own log line.
  EXPECT_LE(occurrences(node->log(), empty_error) - logged_before, 4u) << node->log();

  // Still stitching after all of it.
  stamp += ros::Duration(0.1);
  left.publish(lwros::toMsg(scene.pairs[1][0], stamp));
  right.publish(lwros::toMsg(scene.pairs[1][1], stamp));
  EXPECT_TRUE(watch.waitStitched(stamp, 20)) << node->log();
  EXPECT_TRUE(node->running());
  EXPECT_EQ(node->stop(), 0);
}

// Each case starts a fresh node and expects exit status 1 together with the exact startup message.
TEST(NodeSettings, SettingsThatDoNotLoadEndTheNodeWithStatusOne) {
  lwtest::Watchdog watchdog(std::chrono::seconds(120), "NodeSettings");
  const std::string dir = lwros::workDir();
  // The three files hold JSON with a value of the wrong kind, text that is not JSON, and
  // whitespace only.
  std::ofstream(dir + "/wrong_kind.json") << "{\"warping_mode\": [1, 2]}";
  std::ofstream(dir + "/not_json.json") << "warping_mode: spherical";
  std::ofstream(dir + "/empty.json") << " \n";
  struct Case {
    std::string settings, message;
  };
  // The last case passes JSON text instead of a path, and the message quotes that text back.
  const Case cases[] = {
      {"", "lumaweave_node cannot start: parameter ~settings is not set"},
      {dir + "/missing.json", "lumaweave_node cannot start: cannot read settings file '" + dir + "/missing.json'"},
      {dir + "/empty.json", "lumaweave_node cannot start: settings file '" + dir + "/empty.json' is empty"},
      {dir, "lumaweave_node cannot start: settings file '" + dir + "' is a directory"},
      {dir + "/not_json.json", "lumaweave_node cannot start: settings do not load (" + dir + "/not_json.json)"},
      {dir + "/wrong_kind.json", "lumaweave_node cannot start: settings do not load (" + dir + "/wrong_kind.json)"},
      {"{\"warping_mode\": ", "lumaweave_node cannot start: settings do not load ({\"warping_mode\": )"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    lwros::NodeOptions options;
    // k is incremented after it builds the namespace, so the first case runs in /settings0 and
    // logs to settings1.log.
    options.ns = "/settings" + std::to_string(k++);
    // An empty settings string leaves the parameter unset, which is what the first case tests.
    if (!c.settings.empty()) options.params["settings"] = c.settings;
    auto node = lwros::startNode(options, dir + "/settings" + std::to_string(k) + ".log");
    // waitExit returns -1 if the node is still running after 30 s.
    EXPECT_EQ(node->waitExit(30), 1) << node->log();
    EXPECT_TRUE(has(node->log(), c.message)) << node->log();
  }
}
