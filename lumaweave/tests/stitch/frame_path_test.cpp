// The frame path (one remap per camera straight into the output, fixed-point tables, RGBA in
// the pipeline) against the path it replaced: undistort the whole frame, project the whole
// warped image, paste the crops into a cleared output. Pixel for pixel, through process, fetch
// and the callback, over the three projections with and without undistortion.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "lumaweave/camera_params.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "geometry/rig_setup.hpp"
#include "stitch/stitch_geometry.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"
#include "support/watchdog.hpp"

using namespace lumaweave;

namespace {

// The earlier path, from the same files, with the library's public warpers.
cv::Mat previousPath(const lwtest::RigFiles& files, const std::string& warp, bool undistort, cv::Size size,
                     const std::vector<cv::Mat>& frames) {
  cv::Ptr<UndistortWarper> und;
  if (undistort) {
    cv::Mat K, D;
    cv::Size info_size;
    // EXPECT rather than ASSERT because gtest's fatal assertions can only return from a void
    // function; a failed load is recorded and the path carries on with whatever K and D hold.
    EXPECT_TRUE(load_camera_info_json(files.info_path, K, D, info_size));
    und = cv::makePtr<UndistortWarper>(cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    und->prepare(size, K, D);
  }
  std::vector<cv::detail::CameraParams> cameras;
  cv::Size calib_size;
  EXPECT_TRUE(load_camera_params(files.params_path, cameras, calib_size));
  // The reference does no rescaling, so the calibration must already be at the frame size.
  EXPECT_EQ(calib_size, size);
  // One focal, the median over the cameras, scales every warper, so both projections share one
  // plane.
  const float focal = medianFocal(cameras);
  std::vector<cv::Ptr<ProjectWarper>> warpers;
  std::vector<cv::Rect> rects;
  for (const auto& cam : cameras) {
    // Each camera gets its own warper, prepared below with that camera's K and R and later used
    // only on that camera's frame.
    warpers.push_back(createProjectWarper(warp, focal));
    cv::Mat K;
    cam.K().convertTo(K, CV_32F);
    // prepare returns the camera's footprint in the projected plane; the two footprints feed
    // computeStitchGeometry.
    rects.push_back(warpers.back()->prepare(size, K, cam.R));
  }
  // Only cameras 0 and 1 are used, here and in the loop below.
  const StitchGeometry g = computeStitchGeometry(rects[0], rects[1]);
  // The output starts all zero, so pixels no crop reaches stay black; the frame path must give the
  // same black.
  cuda::GpuMat output(g.output_size, CV_8UC3, cv::Scalar::all(0));
  for (int i = 0; i < 2; ++i) {
    cuda::GpuMat in(frames[i]), undistorted, warped;
    // und stays null without undistortion, which skips this step.
    if (und) {
      und->warp(in, undistorted);
      in = undistorted;
    }
    warpers[i]->warp(in, warped);
    // dst is a view into output, so copyTo writes through; camera 1 is pasted after camera 0 and
    // so owns any pixel both rects share.
    cuda::GpuMat dst = output(g.output_rects[i]);
    warped(g.crop_rects[i]).copyTo(dst);
  }
  return lwtest::download(output);
}

struct PathCase {
  const char* warp;
  bool distorted;
};

class FramePath : public testing::TestWithParam<PathCase> {};

}  // namespace

// The expected image comes only from the previous path, and every output of the frame path is
// compared to it with zero tolerance.
TEST_P(FramePath, GivesThePixelsOfThePathItReplaced) {
  const PathCase c = GetParam();
  lwtest::Watchdog watchdog(std::chrono::seconds(120), "frame path");
  lwrig::RigSetup setup;
  setup.frame_size = cv::Size(320, 180);
  setup.distorted = c.distorted;
  const lwrig::Rig rig(setup);
  const lwtest::RigFiles files = lwtest::writeRig(rig, std::string("frame_path_") + c.warp);
  // The pinhole case gets no info path, matching previousPath, which then skips undistortion.
  const std::string settings = lwtest::settingsJson(c.distorted ? files.info_path : "", files.params_path, c.warp);
  std::vector<cv::Mat> bgr, rgba;
  rig.render(lwtest::sceneImage(), bgr);
  for (const cv::Mat& f : bgr) {
    // emplace_back hands a fresh Mat to cvtColor as its destination.
    cv::cvtColor(f, rgba.emplace_back(), cv::COLOR_BGR2RGBA);
    cv::Mat alpha(f.size(), CV_8UC1, cv::Scalar(7));  // a camera's alpha need not be opaque
    // mixChannels copies channel 0 of alpha into channel 3 of the RGBA frame, replacing the 255
    // that cvtColor wrote.
    cv::mixChannels(std::vector<cv::Mat>{alpha}, std::vector<cv::Mat>{rgba.back()}, {0, 3});
  }
  const cv::Mat expected = previousPath(files, c.warp, c.distorted, setup.frame_size, bgr);
  cv::Mat expected_rgba;
  // BGR to RGBA sets alpha to 255 everywhere, black gaps included, so callback frames must come
  // out opaque although every input carried alpha 7.
  cv::cvtColor(expected, expected_rgba, cv::COLOR_BGR2RGBA);

  // process, into a fresh image and into one that holds other pixels
  LiveStitcher stitcher{LiveStitcher::Settings(settings)};
  // false keeps the pipeline off; process is refused while it runs.
  stitcher.prepare(setup.frame_size, false);
  cuda::GpuMat out;
  ASSERT_TRUE(stitcher.process(lwtest::upload(bgr), out));
  EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(out), expected), 0);
  // Refilling out with 9s and still matching exactly shows process writes every pixel, the
  // uncovered ones too, instead of relying on a zeroed buffer.
  out.setTo(cv::Scalar(9, 9, 9));
  ASSERT_TRUE(stitcher.process(lwtest::upload(bgr), out));
  EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(out), expected), 0);

  // the pipeline: the callback's RGBA and fetch's BGR
  LiveStitcher with_callback{LiveStitcher::Settings(settings)};
  std::mutex mutex;
  std::vector<cv::Mat> delivered;
  // The callback runs off this thread, so it appends under the mutex that the wait below also
  // takes.
  with_callback.set_output_callback([&](cuda::GpuMat& image, uint64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(lwtest::download(image));
  });
  // The callback is set before enabling, since one set afterwards is not used until the next
  // enabling.
  with_callback.prepare(setup.frame_size, true);
  // With no callback, frames wait here until fetch takes them.
  LiveStitcher with_fetch{LiveStitcher::Settings(settings)};
  with_fetch.prepare(setup.frame_size, true);
  const auto in = lwtest::upload(rgba);
  for (uint64_t t = 0; t < 3; ++t) {
    ASSERT_TRUE(with_callback.feed(in, t));
    ASSERT_TRUE(with_fetch.feed(in, t));
  }
  std::vector<cv::Mat> fetched;
  // No deadline here or below; the watchdog ends the test if frames never come.
  while (fetched.size() < 3) {
    cuda::GpuMat image;
    uint64_t t;
    if (with_fetch.fetch(image, t)) fetched.push_back(lwtest::download(image));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (delivered.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lwtest::maxAbsDiff(delivered[i], expected_rgba), 0) << "callback frame " << i;
    EXPECT_EQ(lwtest::maxAbsDiff(fetched[i], expected), 0) << "fetched frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Projections, FramePath,
                         testing::Values(PathCase{"spherical", true}, PathCase{"spherical", false},
                                         PathCase{"cylindrical", true}, PathCase{"cylindrical", false},
                                         PathCase{"plane", true}, PathCase{"plane", false}),
                         [](const auto& info) {
                           return std::string(info.param.warp) + (info.param.distorted ? "_undistorted" : "_pinhole");
                         });

TEST(FramePathGeometry, UncoveredRectsAreExactlyWhatNoCameraWrites) {
  struct Case {
    cv::Size size;
    std::vector<cv::Rect> covered;
  };
  // In the first case the uncovered parts are rows 1080 to 1089 under camera 0 and rows 0 to 9
  // above camera 1.
  const Case cases[] = {
      {{2000, 1090}, {{0, 0, 1000, 1080}, {1000, 10, 1000, 1080}}},  // offset cameras
      {{2000, 1082}, {{0, 0, 900, 1081}, {1000, 0, 999, 1000}}},     // a gap, odd sizes rounded up
      {{2000, 1080}, {{0, 0, 1000, 1080}, {999, 0, 1000, 1080}}},    // a shared column
      {{10, 10}, {{0, 0, 10, 10}}},                                  // nothing uncovered
  };
  for (const Case& c : cases) {
    cv::Mat painted(c.size, CV_8UC1, cv::Scalar(0));
    // Counting instead of marking lets shared pixels, such as the shared column of the third case,
    // reach 2 without hiding a gap.
    for (const cv::Rect& r : c.covered) painted(r) += 1;
    for (const cv::Rect& r : uncoveredRects(c.size, c.covered)) painted(r) += 1;
    // Every pixel painted at least once, and no uncovered rect reaches into a camera's.
    EXPECT_EQ(cv::countNonZero(painted == 0), 0);
    cv::Mat cameras(c.size, CV_8UC1, cv::Scalar(0));
    for (const cv::Rect& r : c.covered) cameras(r).setTo(1);
    // Each uncovered rect must lie wholly outside the binary map of camera pixels.
    for (const cv::Rect& r : uncoveredRects(c.size, c.covered)) EXPECT_EQ(cv::countNonZero(cameras(r)), 0) << r;
  }
}
