// What a frame costs the device: allocations in steady state (none) and waits (one per call on
// the null stream, never a device-wide one). Meaningful on every backend; on the emulated one
// the counts are those the cuda backend makes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "lumaweave/cuda.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "lumaweave/logging.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"
#include "support/watchdog.hpp"

using namespace lumaweave;

namespace {

struct Delta {
  cuda::Counters before = cuda::counters();
  cuda::Counters now() const { return cuda::counters() - before; }
};

class DeviceWork : public testing::Test {
 protected:
  void SetUp() override {
    lwrig::RigSetup setup;
    setup.frame_size = cv::Size(320, 180);
    setup.distorted = true;
    rig = std::make_unique<lwrig::Rig>(setup);
    files = lwtest::writeRig(*rig, "device_work");
    rig->render(lwtest::sceneImage(), bgr);
    for (const cv::Mat& f : bgr) cv::cvtColor(f, rgba.emplace_back(), cv::COLOR_BGR2RGBA);
  }
  std::unique_ptr<LiveStitcher> make(const std::string& keys = "") {
    std::string settings = lwtest::settingsJson(files.info_path, files.params_path);
    if (!keys.empty()) settings.insert(settings.size() - 1, ", " + keys);
    return std::make_unique<LiveStitcher>(LiveStitcher::Settings(settings));
  }
  static bool emulated() { return cuda::activeBackend() == cuda::Backend::Emulated; }

  lwtest::Watchdog watchdog{std::chrono::seconds(120), "device work"};
  std::unique_ptr<lwrig::Rig> rig;
  lwtest::RigFiles files;
  std::vector<cv::Mat> bgr, rgba;
};

}  // namespace

TEST_F(DeviceWork, ProcessAllocatesNothingAndWaitsOnceForItsOwnStream) {
  auto s = make();
  s->prepare(rig->setup().frame_size, false);
  const auto in = lwtest::upload(bgr);
  cuda::GpuMat out;
  ASSERT_TRUE(s->process(in, out));  // warm-up: the working images are allocated once
  const cv::Mat first = lwtest::download(out);

  const int frames = 5;
  Delta d;
  for (int i = 0; i < frames; ++i) ASSERT_TRUE(s->process(in, out));
  const cuda::Counters c = d.now();
  EXPECT_EQ(c.allocations, 0u) << c.allocated_bytes << " bytes";
  EXPECT_EQ(c.device_synchronizations, 0u);
  EXPECT_EQ(c.stream_synchronizations, uint64_t(frames));  // one wait per frame on the null stream
  EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(out), first), 0);

  // On a stream of the caller's, process never waits: the caller does, once.
  cuda::Stream stream;
  cuda::GpuMat out2;
  ASSERT_TRUE(s->process(in, out2, stream));
  Delta d2;
  ASSERT_TRUE(s->process(in, out2, stream));
  EXPECT_EQ(d2.now().stream_synchronizations, 0u);
  EXPECT_EQ(d2.now().allocations, 0u);
  stream.waitForCompletion();
  EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(out2), first), 0);

  // The fused and seamless modes alike.
  for (const char* keys : {"\"fused_warping\": true",
                           "\"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"blending_mode\": \"multiband\", "
                           "\"seam_find_mode\": \"gc_color\", \"seamFindMargin\": 60"}) {
    auto m = make(keys);
    m->prepare(rig->setup().frame_size, false);
    ASSERT_TRUE(m->process(in, out));
    ASSERT_TRUE(m->process(in, out));
    Delta dm;
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(m->process(in, out));
    EXPECT_EQ(dm.now().allocations, 0u) << keys << ": " << dm.now().allocated_bytes << " bytes";
    EXPECT_EQ(dm.now().device_synchronizations, 0u) << keys;
  }
}

TEST_F(DeviceWork, PipelineAllocatesNothingInSteadyStateAndNeverWaitsForTheDevice) {
  const char* modes[] = {"", "\"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"blending_mode\": \"multiband\", "
                             "\"seam_find_mode\": \"gc_color\", \"seamFindMargin\": 60"};
  for (const char* keys : modes) {
    auto s = make(keys);
    std::atomic<int> calls{0};
    s->set_output_callback([&](cuda::GpuMat&, uint64_t) { ++calls; });
    s->prepare(rig->setup().frame_size, true);
    const auto in = lwtest::upload(rgba);
    auto run = [&](int n) {
      const int target = calls + n;
      for (int i = 0; i < n; ++i) ASSERT_TRUE(s->feed(in, uint64_t(i)));
      while (calls < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    run(12);  // every buffer of the pool has gone round once
    Delta d;
    const int frames = 10;
    run(frames);
    const cuda::Counters c = d.now();
    EXPECT_EQ(c.allocations, 0u) << keys << ": " << c.allocated_bytes << " bytes";
    EXPECT_EQ(c.device_synchronizations, 0u) << keys;
    if (emulated() && !*keys) {
      // Feed waits for its stream and the output stage for the frame's event, once each.
      EXPECT_EQ(c.stream_synchronizations, uint64_t(frames));
      EXPECT_EQ(c.event_synchronizations, uint64_t(frames));
      EXPECT_EQ(c.host_waits(), uint64_t(2 * frames));
    }
  }
}

TEST_F(DeviceWork, InPlaceOperationsReuseTheirMemoryAndGiveTheSameResult) {
  const cv::Mat src = lwtest::sceneImage(cv::Size(200, 150));
  cv::Mat xmap, ymap;
  lwtest::testMaps(src.size(), src.size(), xmap, ymap);
  const cuda::GpuMat gx(xmap), gy(ymap);
  cuda::GpuMat a(src), b;
  cuda::remap(a, b, gx, gy, cv::INTER_LINEAR);  // the same remap out of place, for the pixels

  cuda::GpuMat rgba;
  cuda::cvtColor(a, rgba, cv::COLOR_BGR2RGBA);
  cuda::GpuMat f;
  a.convertTo(f, CV_32F);
  for (int warm = 0; warm < 2; ++warm) {  // fill the scratch cache
    cuda::GpuMat t = a.clone(), u = rgba.clone(), v = f.clone();
    cuda::remap(t, t, gx, gy, cv::INTER_LINEAR);
    cuda::cvtColor(u, u, cv::COLOR_RGBA2BGR);
    cuda::cvtColor(u, u, cv::COLOR_BGR2RGBA);
    v.convertTo(v, CV_8U);
    v.convertTo(v, CV_32F);
  }
  cuda::GpuMat t = a.clone(), u = rgba.clone(), v = f.clone();
  Delta d;
  for (int i = 0; i < 4; ++i) {
    cuda::GpuMat r = a;  // the same source every round, written over in place
    a.copyTo(t);
    cuda::remap(t, t, gx, gy, cv::INTER_LINEAR);
    EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(t), lwtest::download(b)), 0) << "round " << i;
    cuda::cvtColor(u, u, cv::COLOR_RGBA2BGR);
    EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(u), src), 0);
    cuda::cvtColor(u, u, cv::COLOR_BGR2RGBA);
    v.convertTo(v, CV_8U);
    EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(v), src), 0);
    v.convertTo(v, CV_32F);
  }
  EXPECT_EQ(d.now().allocations, 0u);
}

// What a warm seamless frame of a 1920x1080 rig may ask of the device, as the emulated backend
// counts it (the counts the cuda backend makes): the seam's graph cut is one launch and one read
// of its verdict, and nothing in the frame waits for the device more than a few times.
TEST(DeviceWorkBudget, SeamlessFrameAt1080p) {
  if (cuda::activeBackend() != cuda::Backend::Emulated) GTEST_SKIP() << "counts are those of the emulated backend";
  lwtest::Watchdog watchdog(std::chrono::seconds(600), "seamless budget");
  lwrig::RigSetup setup;
  setup.frame_size = cv::Size(1920, 1080);
  lwrig::Rig rig(setup);
  const auto files = lwtest::writeRig(rig, "device_work_budget");
  std::vector<cv::Mat> bgr;
  rig.render(lwtest::sceneImage(), bgr);
  std::string settings = lwtest::settingsJson(files.info_path, files.params_path);
  settings.insert(settings.size() - 1,
                  ", \"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"expos_comp_scale\": 0.25, "
                  "\"expos_comp_interval\": 30, \"seam_find_mode\": \"gc_color\", \"seamFindScale\": 0.25, "
                  "\"seamFindTermCost\": 10000, \"seamFindBadPenalty\": 2000, \"blending_mode\": \"multiband\", "
                  "\"num_bands\": 5, \"seamFindMargin\": 240");
  LiveStitcher s{LiveStitcher::Settings(settings)};
  if (std::getenv("LW_DEBUG_LOG")) set_max_severity(Severity::debug);  // the solves' passes and levels
  s.prepare(setup.frame_size, false);
  const auto in = lwtest::upload(bgr);
  cuda::GpuMat out;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.process(in, out));  // the gains of frame 0, then warm
  const int frames = 3;
  Delta d;
  for (int i = 0; i < frames; ++i) ASSERT_TRUE(s.process(in, out));
  const cuda::Counters c = d.now();
  set_max_severity(Severity::warning);
  std::printf("seamless 1920x1080, per frame: %.1f launches, %.1f host waits (%.1f stream, %.1f event, %.1f blocking "
              "copies, %.1f device-wide), %.2f MB host<->device\n",
              double(c.kernel_launches) / frames, double(c.host_waits()) / frames,
              double(c.stream_synchronizations) / frames, double(c.event_synchronizations) / frames,
              double(c.blocking_copies) / frames, double(c.device_synchronizations) / frames,
              double(c.host_to_device_bytes + c.device_to_host_bytes) / frames / 1e6);
  EXPECT_LE(c.kernel_launches, uint64_t(200 * frames));
  EXPECT_LE(c.host_waits(), uint64_t(4 * frames));
  EXPECT_EQ(c.device_synchronizations, 0u);
  EXPECT_EQ(c.allocations, 0u);
}
