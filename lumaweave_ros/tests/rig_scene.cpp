/*
 * Builds the shared test scene: a synthetic rig at a given frame size, its rig files, a settings
 * JSON written beside them, and camera pairs rendered from a video. libraryStitch runs
 * LiveStitcher directly on one pair to give the reference that node output is compared with.
 */
#include "rig_scene.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "lumaweave/live_stitcher.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

namespace lwros {

namespace {

lwrig::RigSetup setupOf(cv::Size size) {
  lwrig::RigSetup s;
  s.frame_size = size;
  return s;
}

}  // namespace

std::vector<std::vector<cv::Mat>> videoPairs(const lwrig::Rig& rig, int count) {
  cv::VideoCapture video(lwtest::dataPath("vtest.avi"));
  EXPECT_TRUE(video.isOpened());
  std::vector<std::vector<cv::Mat>> pairs;
  cv::Mat frame;
  for (int k = 0; (int)pairs.size() < count && video.read(frame); ++k) {
    // Keeps frames 0, 5, 10 and so on, skipping four of every five.
    if (k % 5) continue;
    std::vector<cv::Mat> views;
    rig.render(frame, views);
    pairs.push_back(views);
  }
  // Fails the test, without aborting it, when the video runs out before count pairs.
  EXPECT_EQ((int)pairs.size(), count);
  return pairs;
}

RigScene::RigScene(cv::Size size, int count, const std::string& tag) : rig(setupOf(size)) {
  const lwtest::RigFiles files = lwtest::writeRig(rig, tag);
  info_path = files.info_path;
  params_path = files.params_path;
  settings_text = lwtest::settingsJson(info_path, params_path);
  settings_path = files.dir + "/settings.json";
  std::ofstream(settings_path) << settings_text;
  pairs = videoPairs(rig, count);
}

cv::Mat libraryStitch(const std::string& settings_text, const std::vector<cv::Mat>& pair) {
  lumaweave::LiveStitcher stitcher{lumaweave::LiveStitcher::Settings(settings_text)};
  stitcher.prepare(pair[0].size(), false);
  lumaweave::cuda::GpuMat out;
  EXPECT_TRUE(stitcher.process(lwtest::upload(pair), out));
  return lwtest::download(out);
}

}  // namespace lwros
