// The live stitcher on a 1920x1080 pair (spherical projection, with undistortion) against the
// same work written plainly with OpenCV CPU calls, in the same run: two cv::remap per camera,
// two ROI copies, one full copy. The argument is the number of worker threads. Each mode also
// reports the bytes its frame path reads and writes per frame (MB/frame) and the time that
// traffic alone takes at the memory bandwidth of a Jetson Orin Nano (68 GB/s) and a Jetson Nano
// (25.6 GB/s).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include "bench_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "rig_synth.hpp"
#include "stitch/stitch_geometry.hpp"

namespace lc = lumaweave::cuda;

namespace {

struct Setup {
  lwrig::Rig rig{[] {
    lwrig::RigSetup s;
    s.frame_size = cv::Size(1920, 1080);
    return s;
  }()};
  std::string settings, settings_fused, settings_seamless;
  std::vector<cv::Mat> frames, frames_rgba;
  // The plain OpenCV version of the same geometry.
  cv::Mat und_x, und_y;
  std::vector<cv::Mat> proj_x, proj_y;
  lumaweave::StitchGeometry geometry;

  Setup() {
    const std::string dir = (std::filesystem::temp_directory_path() / "lumaweave_stitch_bench").string();
    std::filesystem::create_directories(dir);
    std::string info, params;
    rig.write_files(dir, info, params);
    settings = "{\"cameras_info\": \"" + info + "\", \"cameras_calib\": \"" + params + "\"}";
    settings_fused = settings;
    settings_fused.insert(settings_fused.size() - 1, ", \"fused_warping\": true");
    // The seamless stages as a live rig would run them: gains every 30 frames from quarter-size
    // copies, the seam at quarter size over a 240-column blended rect, 5 bands.
    settings_seamless = settings;
    settings_seamless.insert(settings_seamless.size() - 1,
                             ", \"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"expos_comp_scale\": 0.25, "
                             "\"expos_comp_interval\": 30, \"seam_find_mode\": \"gc_color\", \"seamFindScale\": 0.25, "
                             "\"seamFindTermCost\": 10000, \"seamFindBadPenalty\": 2000, \"blending_mode\": \"multiband\", "
                             "\"num_bands\": 5, \"seamFindMargin\": 240");
    rig.render(lwbench::scene(cv::Size(1600, 1200)), frames);
    for (const cv::Mat& f : frames) cv::cvtColor(f, frames_rgba.emplace_back(), cv::COLOR_BGR2RGBA);

    const cv::Size size = rig.setup().frame_size;
    const cv::Mat newK = cv::getOptimalNewCameraMatrix(rig.K(), rig.D(), size, 1.0, cv::Size(), nullptr, false);
    cv::initUndistortRectifyMap(rig.K(), rig.D(), cv::Mat(), newK, size, CV_32FC1, und_x, und_y);
    const auto& cams = rig.cameras();
    const float scale = float((cams[0].focal + cams[1].focal) / 2);
    cv::detail::SphericalWarper warper(scale);
    std::vector<cv::Rect> rects;
    for (const auto& cam : cams) {
      cv::Mat K, x, y;
      cam.K().convertTo(K, CV_32F);
      // buildMaps returns the inclusive corners as a rect; the maps have the full size.
      const cv::Point tl = warper.buildMaps(size, K, cam.R, x, y).tl();
      rects.push_back(cv::Rect(tl, x.size()));
      proj_x.push_back(x);
      proj_y.push_back(y);
    }
    geometry = lumaweave::computeStitchGeometry(rects[0], rects[1]);
  }

  // What one frame pair costs when written plainly with OpenCV.
  void plain(const std::vector<cv::Mat>& in, std::vector<cv::Mat>& und, std::vector<cv::Mat>& warped, cv::Mat& output,
             cv::Mat& out) const {
    output.create(geometry.output_size, CV_8UC3);
    for (int i = 0; i < 2; ++i) {
      cv::remap(in[i], und[i], und_x, und_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
      cv::remap(und[i], warped[i], proj_x[i], proj_y[i], cv::INTER_LINEAR, cv::BORDER_CONSTANT);
      cv::Mat dst = output(geometry.output_rects[i]);
      warped[i](geometry.crop_rects[i]).copyTo(dst);
    }
    output.copyTo(out);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Memory traffic of one frame: each remap reads about one source pixel and its table entry and
// writes one pixel per output pixel; copies read and write each pixel once.
struct Traffic {
  double bytes = 0;
  void remap(double pixels, int channels, int table_bytes) { bytes += pixels * (2.0 * channels + table_bytes); }
  void copy(double pixels, int channels) { bytes += pixels * 2.0 * channels; }
};

// What each frame asked of the device, from the backend's counters: kernel launches, host waits
// (stream, event and device-wide waits and blocking copies) and bytes between host and device.
// Run with LUMAWEAVE_BACKEND=emulated for the counts the cuda backend makes.
void reportDeviceWork(benchmark::State& state, const lc::Counters& before, int64_t frames) {
  const lc::Counters d = lc::counters() - before;
  const double n = double(std::max<int64_t>(frames, 1));
  state.counters["launches"] = double(d.kernel_launches) / n;
  state.counters["stream_waits"] = double(d.stream_synchronizations) / n;
  state.counters["event_waits"] = double(d.event_synchronizations) / n;
  state.counters["blocking_copies"] = double(d.blocking_copies) / n;
  state.counters["device_waits"] = double(d.device_synchronizations) / n;
  state.counters["host_waits"] = double(d.host_waits()) / n;
  state.counters["hd_MB"] = double(d.host_to_device_bytes + d.device_to_host_bytes) / n / 1e6;
}

void reportTraffic(benchmark::State& state, const Traffic& t) {
  state.counters["MB/frame"] = t.bytes / 1e6;
  state.counters["ms@68GB/s"] = t.bytes / 68e9 * 1e3;
  state.counters["ms@25.6GB/s"] = t.bytes / 25.6e9 * 1e3;
}

// Frame path of the stitcher: two-pass (undistort the frame, then project the output rect)
// or fused (one remap per output pixel), fixed-point tables of 6 bytes per pixel.
Traffic stitcherTraffic(const Setup& s, bool fused, int channels) {
  Traffic t;
  const double frame = double(s.rig.setup().frame_size.area());
  for (int i = 0; i < 2; ++i) {
    if (!fused) t.remap(frame, channels, 6);
    t.remap(double(s.geometry.output_rects[i].area()), channels, 6);
  }
  return t;
}

// The seamless stages on top (a lower bound: the remaps apply the gains as they store, from a
// block-sized map that stays in cache; both cameras are remapped over the blended rect, which
// the frame path leaves to them; the blending's pyramids are not counted).
void addSeamlessTraffic(const Setup& s, int channels, Traffic& t) {
  const double strip = double(std::min(240, s.geometry.overlap.width)) * s.geometry.overlap.height;
  t.remap(2 * strip - strip, channels, 6);
}

Traffic plainTraffic(const Setup& s) {
  Traffic t;
  const double frame = double(s.rig.setup().frame_size.area());
  for (int i = 0; i < 2; ++i) {
    t.remap(frame, 3, 8);
    t.remap(double(s.proj_x[i].total()), 3, 8);
    t.copy(double(s.geometry.output_rects[i].area()), 3);
  }
  t.copy(double(s.geometry.output_size.area()), 3);
  return t;
}

void BM_PlainOpenCV(benchmark::State& state) {
  cv::setNumThreads(int(state.range(0)));
  const Setup& s = setup();
  std::vector<cv::Mat> und(2), warped(2);
  cv::Mat output, out;
  for (auto _ : state) {
    s.plain(s.frames, und, warped, output, out);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());
  reportTraffic(state, plainTraffic(s));
}

enum class Mode { Default, Fused, Seamless };

const std::string& settingsOf(const Setup& s, Mode m) {
  return m == Mode::Fused ? s.settings_fused : (m == Mode::Seamless ? s.settings_seamless : s.settings);
}

void runProcess(benchmark::State& state, Mode mode) {
  const bool fused = mode == Mode::Fused;
  cv::setNumThreads(int(state.range(0)));
  Setup& s = setup();
  lumaweave::LiveStitcher stitcher{lumaweave::LiveStitcher::Settings(settingsOf(s, mode))};
  stitcher.prepare(s.rig.setup().frame_size, false);
  std::vector<lc::GpuMat> in{lc::GpuMat(s.frames[0]), lc::GpuMat(s.frames[1])};
  lc::GpuMat out;
  if (!stitcher.process(in, out)) state.SkipWithError("process refused the frames");  // warm
  const lc::Counters before = lc::counters();
  for (auto _ : state) {
    if (!stitcher.process(in, out)) state.SkipWithError("process refused the frames");
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());
  reportDeviceWork(state, before, int64_t(state.iterations()));
  Traffic t = stitcherTraffic(s, fused, 3);
  if (mode == Mode::Seamless) addSeamlessTraffic(s, 3, t);
  reportTraffic(state, t);
}

void BM_Process(benchmark::State& state) { runProcess(state, Mode::Default); }
void BM_ProcessFused(benchmark::State& state) { runProcess(state, Mode::Fused); }
void BM_ProcessSeamless(benchmark::State& state) { runProcess(state, Mode::Seamless); }

// The pipeline's per-frame work written plainly and run in sequence: colour conversions at
// both ends plus the stitch.
void BM_PlainOpenCVPipelineWork(benchmark::State& state) {
  cv::setNumThreads(int(state.range(0)));
  const Setup& s = setup();
  std::vector<cv::Mat> bgr(2), und(2), warped(2);
  cv::Mat output, out, rgba;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) cv::cvtColor(s.frames_rgba[i], bgr[i], cv::COLOR_RGBA2BGR);
    s.plain(bgr, und, warped, output, out);
    cv::cvtColor(out, rgba, cv::COLOR_BGR2RGBA);
    benchmark::DoNotOptimize(rgba.data);
  }
  state.SetItemsProcessed(state.iterations());
}

// Throughput of feed -> warping -> stitching -> output callback, frames overlapping in flight.
void runPipeline(benchmark::State& state, Mode mode) {
  const bool fused = mode == Mode::Fused;
  cv::setNumThreads(int(state.range(0)));
  Setup& s = setup();
  lumaweave::LiveStitcher stitcher{lumaweave::LiveStitcher::Settings(settingsOf(s, mode))};
  std::atomic<int64_t> delivered{0};
  stitcher.set_output_callback([&](lc::GpuMat&, uint64_t) { ++delivered; });
  stitcher.prepare(s.rig.setup().frame_size, true);
  std::vector<lc::GpuMat> in{lc::GpuMat(s.frames_rgba[0]), lc::GpuMat(s.frames_rgba[1])};
  int64_t fed = 0;
  const lc::Counters before = lc::counters();
  for (auto _ : state) {
    if (!stitcher.feed(in, uint64_t(fed))) state.SkipWithError("feed refused the frames");
    ++fed;
  }
  while (delivered < fed) std::this_thread::yield();  // count only frames that came out
  state.SetItemsProcessed(fed);
  reportDeviceWork(state, before, fed);
  Traffic t = stitcherTraffic(s, fused, 4);
  t.copy(2.0 * double(s.rig.setup().frame_size.area()), 4);  // feed's copy of the frames
  if (mode == Mode::Seamless) addSeamlessTraffic(s, 4, t);
  reportTraffic(state, t);
}

void BM_Pipeline(benchmark::State& state) { runPipeline(state, Mode::Default); }
void BM_PipelineFused(benchmark::State& state) { runPipeline(state, Mode::Fused); }
void BM_PipelineSeamless(benchmark::State& state) { runPipeline(state, Mode::Seamless); }

#define LW_ARGS ->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)
BENCHMARK(BM_PlainOpenCV) LW_ARGS;
BENCHMARK(BM_Process) LW_ARGS;
BENCHMARK(BM_ProcessFused) LW_ARGS;
BENCHMARK(BM_ProcessSeamless) LW_ARGS;
BENCHMARK(BM_PlainOpenCVPipelineWork) LW_ARGS;
BENCHMARK(BM_Pipeline) LW_ARGS;
BENCHMARK(BM_PipelineFused) LW_ARGS;
BENCHMARK(BM_PipelineSeamless) LW_ARGS;

const bool registered = (lwbench::compare("BM_Process", "BM_PlainOpenCV"),
                         lwbench::compare("BM_ProcessFused", "BM_PlainOpenCV"),
                         lwbench::compare("BM_ProcessSeamless", "BM_Process"),
                         lwbench::compare("BM_Pipeline", "BM_PlainOpenCVPipelineWork"),
                         lwbench::compare("BM_PipelineFused", "BM_PlainOpenCVPipelineWork"),
                         lwbench::compare("BM_PipelineSeamless", "BM_Pipeline"), true);

}  // namespace

LW_BENCH_MAIN()
