// The stitch program's host-device traffic for one 1280x720 pair: both frames up and the
// stitched frame down, through pageable cv::Mat buffers (what the program did before) against
// its page-locked staging (lwapps::FrameStaging), which is mapped where the device maps host
// memory. Synchronous mode moves BGR frames, the pipeline RGBA frames. On the host backend
// both are plain memory copies (and mapped staging copies nothing), so the ratio here shows
// the program's own overhead; the bus's gain shows only on a board.
// The calibrate program's traffic, inside LiveCalibrator, likewise: add_frame's grey pair up,
// evaluate's BGR pair up and its preview down, pageable against the calibrator's buffers.
#include <filesystem>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "calib/live_calibrator_transfers.hpp"
#include "frame_staging.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "lumaweave/logging.hpp"
#include "rig_synth.hpp"

namespace lc = lumaweave::cuda;

namespace {

struct Setup {
  std::vector<cv::Mat> frames;
  cv::Size output;

  Setup() {
    lwrig::RigSetup rig_setup;
    rig_setup.frame_size = cv::Size(1280, 720);
    const lwrig::Rig rig(rig_setup);
    rig.render(lwbench::scene(cv::Size(2400, 1200)), frames);
    const std::string dir = (std::filesystem::temp_directory_path() / "lumaweave_transfer_bench").string();
    std::filesystem::create_directories(dir);
    std::string info, params;
    rig.write_files(dir, info, params);
    lumaweave::LiveStitcher stitcher(
        lumaweave::LiveStitcher::Settings("{\"cameras_info\": \"" + info + "\", \"cameras_calib\": \"" + params + "\"}"));
    stitcher.prepare(rig_setup.frame_size, false);
    output = stitcher.output_size();
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

int frameType(const benchmark::State& state) { return state.range(0) ? CV_8UC4 : CV_8UC3; }

void label(benchmark::State& state, const char* how) {
  const cv::Size out = setup().output;
  state.SetLabel(std::string(how) + (state.range(0) ? ", RGBA" : ", BGR") + ", out " + std::to_string(out.width) +
                 "x" + std::to_string(out.height));
}

// The frames as decoded (pageable), converted to the transfer's type up front.
std::vector<cv::Mat> sourceFrames(int type) {
  std::vector<cv::Mat> src(2);
  for (int i = 0; i < 2; ++i) {
    if (type == CV_8UC4)
      cv::cvtColor(setup().frames[i], src[i], cv::COLOR_BGR2RGBA);
    else
      src[i] = setup().frames[i].clone();
  }
  return src;
}

void BM_Pageable(benchmark::State& state) {
  const int type = frameType(state);
  const std::vector<cv::Mat> src = sourceFrames(type);
  std::vector<lc::GpuMat> device(2);
  lc::GpuMat out(setup().output, type, cv::Scalar::all(7));
  cv::Mat host_out;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) device[i].upload(src[i]);
    out.download(host_out);
    benchmark::DoNotOptimize(host_out.data);
  }
  label(state, "pageable");
}

// As the program runs it: each frame copied into its staging buffer (a decoder writes its own
// memory), then up; the library's output written into (or downloaded to) the output buffer.
void BM_Staged(benchmark::State& state) {
  const int type = frameType(state);
  const std::vector<cv::Mat> src = sourceFrames(type);
  lwapps::FrameStaging staging(2);
  lc::GpuMat library_out(setup().output, type, cv::Scalar::all(7));
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) src[i].copyTo(staging.input(i, src[i].size(), type));
    benchmark::DoNotOptimize(staging.toDevice().data());
    lc::GpuMat& out = staging.output(setup().output, type);
    // Where the output is mapped the stitcher writes it in place; elsewhere it is downloaded.
    if (out.data != library_out.data && !staging.mapped()) out = library_out;
    const cv::Mat host = staging.fromDevice(out);
    benchmark::DoNotOptimize(host.data);
  }
  label(state, staging.mapped() ? "page-locked, mapped" : "page-locked");
}

// Page-locked without the mapping: the path of a discrete GPU, measured here too.
void BM_PageLocked(benchmark::State& state) {
  const int type = frameType(state);
  const std::vector<cv::Mat> src = sourceFrames(type);
  lc::HostMem in[2] = {lc::HostMem(src[0], lc::HostMem::PAGE_LOCKED), lc::HostMem(src[1], lc::HostMem::PAGE_LOCKED)};
  lc::HostMem host_out(setup().output, type, lc::HostMem::PAGE_LOCKED);
  std::vector<lc::GpuMat> device(2);
  lc::GpuMat out(setup().output, type, cv::Scalar::all(7));
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) lc::upload(in[i], device[i]);
    lc::download(out, host_out);
    benchmark::DoNotOptimize(host_out.data);
  }
  label(state, "page-locked, no staging copy");
}

// The calibrator's per-frame transfers. range(0): 0 add_frame (the grey pair, which its
// colour conversion writes into the buffers), 1 evaluate (the caller's BGR pair copied in,
// the preview copied out into the caller's image).
void calibLabel(benchmark::State& state, const std::string& how) {
  state.SetLabel(how + (state.range(0) ? ", evaluate: BGR pair up, preview down" : ", add_frame: grey pair up"));
}

void BM_CalibPageable(benchmark::State& state) {
  const bool preview = state.range(0) != 0;
  const std::vector<cv::Mat> src = sourceFrames(CV_8UC3);
  std::vector<cv::Mat> grey(2);
  for (int i = 0; i < 2; ++i) cv::cvtColor(src[i], grey[i], cv::COLOR_BGR2GRAY);
  std::vector<lc::GpuMat> device(2);
  lc::GpuMat out(setup().output, CV_8UC3, cv::Scalar::all(7));
  cv::Mat host_out;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) device[i].upload(preview ? src[i] : grey[i]);
    if (preview) out.download(host_out);
    benchmark::DoNotOptimize(host_out.data);
  }
  calibLabel(state, "pageable");
}

void calibStaged(benchmark::State& state, bool mapped) {
  const bool preview = state.range(0) != 0;
  const std::vector<cv::Mat> src = sourceFrames(CV_8UC3);
  lumaweave::TransferBuffers transfers(mapped);
  const int first = preview ? lumaweave::TransferBuffers::FRAME0 : lumaweave::TransferBuffers::GREY0;
  std::vector<cv::Mat> grey(2);
  for (int i = 0; i < 2; ++i) {
    grey[i] = transfers.input(first + i, src[i].size(), CV_8UC1);
    cv::cvtColor(src[i], grey[i], cv::COLOR_BGR2GRAY);
  }
  std::vector<lc::GpuMat> device(2);
  lc::GpuMat out;
  transfers.output(setup().output, CV_8UC3, out);
  out.setTo(cv::Scalar::all(7));
  cv::Mat host_out;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      if (preview) {
        cv::Mat frame = transfers.input(first + i, src[i].size(), CV_8UC3);
        src[i].copyTo(frame);
        transfers.toDevice(first + i, frame, device[i]);
      } else {
        transfers.toDevice(first + i, grey[i], device[i]);
      }
    }
    if (preview) transfers.toHost(out, host_out);
    benchmark::DoNotOptimize(host_out.data);
  }
  calibLabel(state, mapped ? "page-locked, mapped" : "page-locked");
}

// As the calibrator runs where the device shares the host's RAM (here too), and as on a
// discrete GPU.
void BM_CalibStaged(benchmark::State& state) { calibStaged(state, true); }
void BM_CalibPageLocked(benchmark::State& state) { calibStaged(state, false); }

}  // namespace

BENCHMARK(BM_CalibPageable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalibStaged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalibPageLocked)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pageable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Staged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageLocked)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  lumaweave::set_message_sink([](const lumaweave::Message&) {});  // the geometry dump is not a figure
  lwbench::compare("BM_Staged", "BM_Pageable");
  lwbench::compare("BM_PageLocked", "BM_Pageable");
  lwbench::compare("BM_CalibStaged", "BM_CalibPageable");
  lwbench::compare("BM_CalibPageLocked", "BM_CalibPageable");
  return lwbench::run(argc, argv);
}
