// Throughput of lumaweavestitch at 1280x720 next to the library's own rate on the same frames.
// Baseline: what a host program does per pair with the library (upload both frames, process,
// download the panorama). Measured: the same pairs pushed as raw (decoded) frames through
// appsrc -> lumaweavestitch -> fakesink, in the element's sync and async modes. One iteration
// is a batch of pairs, timed until the batch's last panorama has left the element.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/videoio.hpp>

#include "bench_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "rig_synth.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 16;
const cv::Size kSize(1280, 720);
const GstClockTime kFrame = GST_SECOND / 30;

struct Scene {
  std::string settings;
  std::vector<std::vector<cv::Mat>> pairs;
  std::vector<GstBuffer*> buffers[2];  // the same frames as GStreamer buffers (BGR, default stride)
};

const Scene& scene() {
  static const Scene s = [] {
    Scene sc;
    lwrig::RigSetup setup;
    setup.frame_size = kSize;
    lwrig::Rig rig(setup);
    const std::string dir = (std::filesystem::temp_directory_path() / "lumaweave_gst_bench").string();
    std::filesystem::create_directories(dir);
    std::string info, params;
    rig.write_files(dir, info, params);
    sc.settings = "{\"cameras_info\": \"" + info + "\", \"cameras_calib\": \"" + params + "\"}";
    cv::VideoCapture video(std::string(LUMAWEAVE_OPENCV_DATA) + "/vtest.avi");
    cv::Mat frame;
    for (int k = 0; sc.pairs.size() < 4 && video.read(frame); ++k) {
      if (k % 10) continue;
      std::vector<cv::Mat> views;
      rig.render(frame, views);
      sc.pairs.push_back(views);
    }
    if (sc.pairs.empty()) sc.pairs.push_back({lwbench::scene(kSize), lwbench::scene(kSize)});
    for (const auto& pair : sc.pairs)
      for (int i = 0; i < 2; ++i) {
        const size_t row = kSize.width * 3, stride = (row + 3) & ~size_t(3);
        GstBuffer* b = gst_buffer_new_allocate(nullptr, stride * kSize.height, nullptr);
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_WRITE);
        for (int y = 0; y < kSize.height; ++y) std::memcpy(map.data + y * stride, pair[i].ptr(y), row);
        gst_buffer_unmap(b, &map);
        sc.buffers[i].push_back(b);
      }
    return sc;
  }();
  return s;
}

void BM_Library(benchmark::State& state) {
  const Scene& sc = scene();
  lumaweave::LiveStitcher stitcher{lumaweave::LiveStitcher::Settings(sc.settings)};
  stitcher.prepare(kSize, false);
  std::vector<lumaweave::cuda::GpuMat> in(2);
  lumaweave::cuda::GpuMat out;
  cv::Mat host;
  auto one = [&](int k) {
    const auto& pair = sc.pairs[k % sc.pairs.size()];
    for (int i = 0; i < 2; ++i) in[i].upload(pair[i]);
    stitcher.process(in, out);
    out.download(host);
  };
  one(0);  // warm-up: first allocations
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int k = 0; k < kBatch; ++k) one(k);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["pairs_per_second"] = benchmark::Counter(kBatch * state.iterations(), benchmark::Counter::kIsRate);
}

// appsrc x2 -> lumaweavestitch -> fakesink, kept running across the iterations.
void elementRun(benchmark::State& state, bool async) {
  const Scene& sc = scene();
  const std::string description =
      "appsrc name=a0 format=time max-buffers=4 block=true ! s.sink_0  "
      "appsrc name=a1 format=time max-buffers=4 block=true ! s.sink_1  "
      "lumaweavestitch name=s ! fakesink name=out sync=false signal-handoffs=true";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  GstElement* stitch = gst_bin_get_by_name(GST_BIN(pipeline), "s");
  g_object_set(stitch, "settings", sc.settings.c_str(), "async", async, nullptr);
  GstElement* src[2] = {gst_bin_get_by_name(GST_BIN(pipeline), "a0"), gst_bin_get_by_name(GST_BIN(pipeline), "a1")};
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT, kSize.width,
                                      "height", G_TYPE_INT, kSize.height, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  for (GstElement* a : src) g_object_set(a, "caps", caps, nullptr);
  gst_caps_unref(caps);
  static std::atomic<long> received;
  received = 0;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer) { ++received; }),
                   nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  long pushed = 0;
  auto push = [&] {
    const size_t k = pushed % sc.pairs.size();
    for (int i = 0; i < 2; ++i) {
      GstBuffer* b = gst_buffer_copy(sc.buffers[i][k]);  // shares the memory; own timestamps
      GST_BUFFER_PTS(b) = pushed * kFrame;
      GST_BUFFER_DURATION(b) = kFrame;
      gst_app_src_push_buffer(GST_APP_SRC(src[i]), b);
    }
    ++pushed;
  };
  // Warm-up: preparation and negotiation are not part of the rate. The async element holds a
  // few panoramas until later pairs push them out, so it starts with that backlog; each batch is
  // timed as kBatch more panoramas leaving the element.
  push();
  if (async)
    for (int i = 0; i < 4; ++i) push();
  while (received < 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
  for (auto _ : state) {
    const long target = received + kBatch;
    const auto start = Clock::now();
    for (int k = 0; k < kBatch; ++k) push();
    while (received < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (GstElement* a : src) gst_app_src_end_of_stream(GST_APP_SRC(a));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!msg || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) state.SkipWithError("the pipeline did not end cleanly");
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  double stitch_ms = 0;
  g_object_get(stitch, "stitch-time", &stitch_ms, nullptr);
  state.counters["stitch_ms"] = stitch_ms;
  state.counters["pairs_per_second"] = benchmark::Counter(kBatch * state.iterations(), benchmark::Counter::kIsRate);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GstElement* e : {stitch, src[0], src[1], sink}) gst_object_unref(e);
  gst_object_unref(pipeline);
}

void BM_ElementSync(benchmark::State& state) { elementRun(state, false); }
void BM_ElementAsync(benchmark::State& state) { elementRun(state, true); }

BENCHMARK(BM_Library)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElementSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElementAsync)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  lwbench::compare("BM_ElementSync", "BM_Library");
  lwbench::compare("BM_ElementAsync", "BM_Library");
  return lwbench::run(argc, argv);
}
