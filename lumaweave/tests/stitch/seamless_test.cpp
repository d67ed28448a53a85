// The live stitcher's seamless mode: exposure compensation, a seam that follows the scene and
// multi-band blending over the middle of the overlap, on a rig whose right camera is exposed
// 1.3 times brighter, with people from vtest.avi walking through the overlap.
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "lumaweave/cuda.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"
#include "support/watchdog.hpp"

using namespace lumaweave;

namespace {

const double kExposure = 1.3;  // camera 1 against camera 0

std::string withKeys(std::string json, const std::string& keys) {
  json.insert(json.size() - 1, ", " + keys);
  return json;
}

const char* kSeamless =
    "\"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"expos_comp_scale\": 0.25, \"expos_comp_interval\": 30, "
    "\"expos_comp_nr_feeds\": 1, \"expos_comp_nr_filter\": 2, \"seam_find_mode\": \"gc_color\", "
    "\"seamFindScale\": 0.25, \"seamFindTermCost\": 10000, \"seamFindBadPenalty\": 2000, \"blending_mode\": \"multiband\", "
    "\"num_bands\": 4, \"seamFindMargin\": 120";

// The rig's two frames of a scene, camera 1 brighter.
std::vector<cv::Mat> renderPair(const lwrig::Rig& rig, const cv::Mat& scene) {
  std::vector<cv::Mat> frames;
  rig.render(scene, frames);
  frames[1].convertTo(frames[1], CV_8U, kExposure);
  return frames;
}

class Seamless : public testing::Test {
 protected:
  void SetUp() override {
    lwrig::RigSetup setup;
    setup.frame_size = cv::Size(320, 180);
    rig = std::make_unique<lwrig::Rig>(setup);
    files = lwtest::writeRig(*rig, "seamless");
    base = lwtest::settingsJson(files.info_path, files.params_path);
  }
  std::unique_ptr<lwrig::Rig> rig;
  lwtest::RigFiles files;
  std::string base;
  lwtest::Watchdog watchdog{std::chrono::seconds(300), "seamless"};
};

// Mean absolute grey-level step across the boundary between the cameras' pixels, per row of the
// blended rect (hard cut: its fixed column).
double stepAcross(const cv::Mat& out, const cv::Rect& area, const std::vector<int>& seam_cols) {
  cv::Mat gray;
  cv::cvtColor(out, gray, cv::COLOR_BGR2GRAY);
  double sum = 0;
  int n = 0;
  for (int r = 0; r < area.height; ++r) {
    const int c = seam_cols[size_t(r)];
    if (c < 3 || c + 3 > gray.cols) continue;
    const uchar* p = gray.ptr<uchar>(area.y + r);
    const double left = (p[c - 3] + p[c - 2]) / 2.0, right = (p[c + 1] + p[c + 2]) / 2.0;
    sum += std::abs(left - right);
    ++n;
  }
  return n ? sum / n : 0;
}

// The hard cut's column in the blended rect: where camera 1's pixels start, found by stitching
// a black and a white frame; -1 if not found.
int hardCutColumn(LiveStitcher& hard, const lwrig::Rig& rig, const cv::Rect& blended) {
  std::vector<cv::Mat> bw{cv::Mat(rig.setup().frame_size, CV_8UC3, cv::Scalar::all(0)),
                          cv::Mat(rig.setup().frame_size, CV_8UC3, cv::Scalar::all(255))};
  cuda::GpuMat o;
  if (!hard.process(lwtest::upload(bw), o)) return -1;
  const cv::Mat m = lwtest::download(o);
  const int row = blended.y + blended.height / 2;
  for (int c = blended.x; c < blended.br().x; ++c)
    if (m.at<cv::Vec3b>(row, c)[0] == 255) return c;
  return -1;
}

}  // namespace

TEST_F(Seamless, WithEveryStageOffItIsTheHardCut) {
  const cv::Mat scene = lwtest::sceneImage();
  const auto frames = lwtest::upload(renderPair(*rig, scene));
  LiveStitcher hard{LiveStitcher::Settings(base)};
  LiveStitcher off{LiveStitcher::Settings(withKeys(base, "\"seamless\": true"))};
  hard.prepare(rig->setup().frame_size, false);
  off.prepare(rig->setup().frame_size, false);
  cuda::GpuMat a, b;
  ASSERT_TRUE(hard.process(frames, a));
  ASSERT_TRUE(off.process(frames, b));
  EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(a), lwtest::download(b)), 0);
  EXPECT_TRUE(off.blended_rect().empty());
}

TEST_F(Seamless, RefusesStagesItCannotRun) {
  const struct {
    const char* keys;
    const char* message;
  } cases[] = {
      {"\"expos_comp_mode\": \"gains\"", "Unsupported exposure compensation mode: gains"},
      {"\"expos_comp_mode\": \"gain\", \"expos_comp_interval\": 0", "Invalid exposure compensation interval: 0"},
      {"\"expos_comp_mode\": \"gain_blocks\", \"expos_comp_block_size\": 0", "Invalid exposure compensation block size: 0"},
      {"\"seam_find_mode\": \"voronoi\"", "Unsupported seam finding mode: voronoi"},
      {"\"blending_mode\": \"feather\"", "Unsupported blending mode: feather"},
      {"\"blending_mode\": \"multiband\", \"num_bands\": 0", "Invalid number of bands: 0"},
  };
  for (const auto& c : cases) {
    LiveStitcher s{LiveStitcher::Settings(withKeys(base, std::string("\"seamless\": true, ") + c.keys))};
    try {
      s.prepare(rig->setup().frame_size, false);
      ADD_FAILURE() << "accepted " << c.keys;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    cuda::GpuMat out;
    EXPECT_FALSE(s.process(lwtest::upload(renderPair(*rig, lwtest::sceneImage())), out));  // refused until prepared
  }
}

TEST_F(Seamless, EqualisesTheCamerasAndGivesThePipelineTheSamePixels) {
  const std::string settings = withKeys(base, kSeamless);
  LiveStitcher hard{LiveStitcher::Settings(base)};
  LiveStitcher seamless{LiveStitcher::Settings(settings)};
  hard.prepare(rig->setup().frame_size, false);
  seamless.prepare(rig->setup().frame_size, false);
  const cv::Rect blended = seamless.blended_rect();
  ASSERT_FALSE(blended.empty());
  const cv::Mat scene = lwtest::sceneImage();
  const auto frames = lwtest::upload(renderPair(*rig, scene));

  cuda::GpuMat out_hard, out;
  ASSERT_TRUE(hard.process(frames, out_hard));
  ASSERT_TRUE(seamless.process(frames, out));
  ASSERT_TRUE(seamless.process(frames, out));  // a second frame: the seam follows the first
  const cv::Mat h = lwtest::download(out_hard), s = lwtest::download(out);

  // The step across the cameras' boundary: the hard cut's column, the seam's per row.
  const std::vector<cv::Mat> masks{lwtest::download(seamless.seam_masks()[0]), lwtest::download(seamless.seam_masks()[1])};
  std::vector<int> hard_cols, seam_cols;
  const int hard_col = hardCutColumn(hard, *rig, blended);
  ASSERT_GE(hard_col, 0);
  for (int r = 0; r < blended.height; ++r) {
    hard_cols.push_back(hard_col);
    int c = 0;
    while (c < blended.width && masks[0].at<uchar>(r, c)) ++c;
    seam_cols.push_back(blended.x + c);
  }
  // Against the same columns of the scene itself (both cameras exposed alike, hard cut): what
  // the seam adds to the scene's own edges.
  std::vector<cv::Mat> even;
  rig->render(scene, even);
  cuda::GpuMat ideal_g;
  ASSERT_TRUE(hard.process(lwtest::upload(even), ideal_g));
  const cv::Mat ideal = lwtest::download(ideal_g);
  const double step_hard = stepAcross(h, blended, hard_cols) - stepAcross(ideal, blended, hard_cols);
  const double step_seamless = stepAcross(s, blended, seam_cols) - stepAcross(ideal, blended, seam_cols);
  std::cout << "grey step across the boundary beyond the scene's own: hard cut " << step_hard << ", seamless "
            << step_seamless << std::endl;
  EXPECT_GT(step_hard, 8);
  EXPECT_LT(step_seamless, step_hard / 2);

  // The pipeline: the same stages on its threads, the same pixels (the second frame's).
  LiveStitcher piped{LiveStitcher::Settings(settings)};
  piped.prepare(rig->setup().frame_size, true);
  std::vector<cv::Mat> rgba;
  for (const cuda::GpuMat& f : frames) cv::cvtColor(lwtest::download(f), rgba.emplace_back(), cv::COLOR_BGR2RGBA);
  const auto in = lwtest::upload(rgba);
  ASSERT_TRUE(piped.feed(in, 1));
  ASSERT_TRUE(piped.feed(in, 2));
  std::vector<cv::Mat> fetched;
  while (fetched.size() < 2) {
    cuda::GpuMat image;
    uint64_t t;
    if (piped.fetch(image, t)) fetched.push_back(lwtest::download(image));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lwtest::maxAbsDiff(fetched[1], s), 0);
  if (std::getenv("LW_DUMP")) {
    cv::imwrite("/tmp/seam_hard.png", h);
    cv::imwrite("/tmp/seam_s.png", s);
    cv::imwrite("/tmp/seam_pipe.png", fetched[1]);
    cv::Mat d;
    cv::absdiff(fetched[1], s, d);
    cv::imwrite("/tmp/seam_diff.png", d * 5);
    cv::Point at;
    double mx;
    cv::Mat g;
    cv::cvtColor(d, g, cv::COLOR_BGR2GRAY);
    cv::minMaxLoc(g, nullptr, &mx, nullptr, &at);
    std::cout << "max diff " << mx << " at " << at << " blended " << blended << std::endl;
  }

  // Steady state: nothing allocated per frame.
  const uint64_t before = cuda::counters().allocations;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(seamless.process(frames, out));
  EXPECT_EQ(cuda::counters().allocations - before, 0u);
  LiveStitcher no_seams{LiveStitcher::Settings(withKeys(settings, "\"seam_find_mode\": \"no\""))};
  no_seams.prepare(rig->setup().frame_size, false);
  ASSERT_TRUE(no_seams.process(frames, out));
  const uint64_t before2 = cuda::counters().allocations;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(no_seams.process(frames, out));
  EXPECT_EQ(cuda::counters().allocations - before2, 0u);
}

// The seam alone (no gains, no blending): the frame path leaves the blended rect to the seam
// stage, which must still give every pixel its camera's hard-cut value on that camera's side
// of the cut, and the hard cut's value wherever neither camera sees.
TEST_F(Seamless, TheSeamAloneKeepsTheHardCutsPixels) {
  LiveStitcher hard{LiveStitcher::Settings(base)};
  LiveStitcher seam{LiveStitcher::Settings(withKeys(
      base, "\"seamless\": true, \"seam_find_mode\": \"gc_color\", \"seamFindScale\": 0.25, \"seamFindMargin\": 120"))};
  hard.prepare(rig->setup().frame_size, false);
  seam.prepare(rig->setup().frame_size, false);
  const cv::Rect blended = seam.blended_rect();
  ASSERT_FALSE(blended.empty());
  const int hard_col = hardCutColumn(hard, *rig, blended);
  ASSERT_GE(hard_col, 0);
  cv::VideoCapture video(std::string(LUMAWEAVE_OPENCV_DATA) + "/vtest.avi");
  ASSERT_TRUE(video.isOpened());
  cv::Mat frame;
  for (int f = 0; f < 3; ++f) {
    ASSERT_TRUE(video.read(frame));
    cv::Mat scene;
    cv::resize(frame, scene, lwtest::sceneImage().size());
    const auto in = lwtest::upload(renderPair(*rig, scene));
    cuda::GpuMat a, b;
    ASSERT_TRUE(hard.process(in, a));
    ASSERT_TRUE(seam.process(in, b));
    const cv::Mat h = lwtest::download(a), s = lwtest::download(b);
    const cv::Mat m0 = lwtest::download(seam.seam_masks()[0]), m1 = lwtest::download(seam.seam_masks()[1]);
    cv::Mat outside = h != s;
    cv::Mat inside = outside(blended).clone();
    outside(blended).setTo(0);
    EXPECT_EQ(cv::countNonZero(outside.reshape(1)), 0) << "frame " << f << ": outside the blended rect";
    int wrong = 0;
    for (int r = 0; r < blended.height; ++r) {
      for (int c = 0; c < blended.width; ++c) {
        const bool own = blended.x + c < hard_col ? m0.at<uchar>(r, c) != 0 : m1.at<uchar>(r, c) != 0;
        const bool none = !m0.at<uchar>(r, c) && !m1.at<uchar>(r, c);
        if ((own || none) && inside.at<cv::Vec3b>(r, c) != cv::Vec3b()) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "frame " << f << ": pixels of the blended rect on the camera's own side";
  }
}

// Gains are estimated beside the frame path: a feed frame on the caller's stream neither waits
// for the device nor moves bytes to the host on that stream, and new gains are taken up by a
// later frame once they are ready.
TEST_F(Seamless, GainsAreEstimatedBesideTheFramePath) {
  LiveStitcher s{LiveStitcher::Settings(withKeys(
      base, "\"seamless\": true, \"expos_comp_mode\": \"gain\", \"expos_comp_scale\": 0.25, \"expos_comp_interval\": 4, "
            "\"expos_comp_nr_feeds\": 1"))};
  s.prepare(rig->setup().frame_size, false);
  const cv::Mat scene = lwtest::sceneImage();
  const auto bright = lwtest::upload(renderPair(*rig, scene));
  std::vector<cv::Mat> even;
  rig->render(scene, even);
  const auto level = lwtest::upload(even);
  cuda::Stream stream;
  cuda::GpuMat out;
  for (int f = 0; f < 4; ++f) ASSERT_TRUE(s.process(bright, out, stream));  // frame 0 waits for its gains
  stream.waitForCompletion();

  // The scene's exposure changes; frame 4 feeds the compensator.
  const cuda::Counters before = cuda::counters(stream);
  ASSERT_TRUE(s.process(level, out, stream));
  const cuda::Counters feed = cuda::counters(stream) - before;
  EXPECT_EQ(feed.host_waits(), 0u);
  EXPECT_EQ(feed.device_to_host_bytes, 0u);
  EXPECT_EQ(feed.host_to_device_bytes, 0u);

  // The old gains on the new frames until the new ones arrive; then the level pair stitched as
  // the hard cut would (its gains are 1).
  LiveStitcher hard{LiveStitcher::Settings(base)};
  hard.prepare(rig->setup().frame_size, false);
  cuda::GpuMat plain;
  ASSERT_TRUE(hard.process(level, plain));
  const cv::Mat expected = lwtest::download(plain);
  double after_err = -1;
  stream.waitForCompletion();
  const double before_err = cv::norm(lwtest::download(out), expected, cv::NORM_L1) / double(expected.total());
  for (int f = 5; f < 200 && (after_err < 0 || after_err >= before_err / 2); ++f) {
    ASSERT_TRUE(s.process(level, out, stream));
    stream.waitForCompletion();
    after_err = cv::norm(lwtest::download(out), expected, cv::NORM_L1) / double(expected.total());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::cout << "mean error against the level pair: with the old gains " << before_err << ", with the new "
            << after_err << std::endl;
  EXPECT_GT(before_err, 1.0);  // the bright pair's gains do not suit the level pair
  EXPECT_LT(after_err, before_err / 2);
}
