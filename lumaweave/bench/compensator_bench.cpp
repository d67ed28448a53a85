// Exposure compensation: feed of a 1080p camera pair downscaled by 0.25 (as a live caller feeds
// it) for each compensator kind, against OpenCV's cv::detail compensator of the same kind in the
// same run; and the GPU gain map multiply of a 1920x1080 frame against the CPU apply.
#include <benchmark/benchmark.h>

#include <iostream>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <sstream>

#include "../tests/support/exposure_pair.hpp"
#include "bench_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_compensator.hpp"

namespace {

enum Kind { kGain, kChannels, kBlocksGain, kBlocksChannels };

// Two 1920x1080 views overlapping by a third, the second 1.3 times brighter (with a colour cast
// for the channel kinds), warped as a stitcher warps them, then scaled by 0.25.
const lwtest::ExposurePair& pair(bool cast) {
  static const auto make = [](bool c) {
    const cv::Mat photo = lwbench::scene(cv::Size(2560, 1080));
    const cv::Scalar gain = c ? cv::Scalar(1.17, 1.3, 1.45) : cv::Scalar::all(1.3);
    return lwtest::scaled(lwtest::exposurePair(photo, cv::Size(1920, 1080), 640, gain), 0.25);
  };
  static const lwtest::ExposurePair plain = make(false), coloured = make(true);
  return cast ? coloured : plain;
}

// The compensators print their similarity-mask notes on standard output; keep the tables clean.
struct QuietStdout {
  std::ostringstream sink;
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  ~QuietStdout() { std::cout.rdbuf(old); }
};

template <class C>
void runFeed(benchmark::State& state, C& compensator, bool cast) {
  const lwtest::ExposurePair& p = pair(cast);
  QuietStdout quiet;
  for (auto _ : state) {
    compensator.feed(p.corners, p.images, p.masks);
    quiet.sink.str("");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FeedOurs(benchmark::State& state) {
  const Kind k = Kind(state.range(0));
  cv::Ptr<lumaweave::ExposureCompensator> c = lumaweave::ExposureCompensator::createDefault(
      k == kGain         ? lumaweave::ExposureCompensator::GAIN
      : k == kChannels   ? lumaweave::ExposureCompensator::CHANNELS
      : k == kBlocksGain ? lumaweave::ExposureCompensator::GAIN_BLOCKS
                         : lumaweave::ExposureCompensator::CHANNELS_BLOCKS);
  runFeed(state, *c, k == kChannels || k == kBlocksChannels);
}

void BM_FeedOpenCV(benchmark::State& state) {
  const Kind k = Kind(state.range(0));
  cv::Ptr<cv::detail::ExposureCompensator> c = cv::detail::ExposureCompensator::createDefault(
      k == kGain         ? cv::detail::ExposureCompensator::GAIN
      : k == kChannels   ? cv::detail::ExposureCompensator::CHANNELS
      : k == kBlocksGain ? cv::detail::ExposureCompensator::GAIN_BLOCKS
                         : cv::detail::ExposureCompensator::CHANNELS_BLOCKS);
  runFeed(state, *c, k == kChannels || k == kBlocksChannels);
}

// Per frame: the block gain map (stretched to the frame once) applied on the device.
struct Frame {
  cv::Mat image, map, stretched;
  Frame() {
    image = lwbench::scene(cv::Size(1920, 1080));
    lumaweave::BlocksGainCompensator c;
    const lwtest::ExposurePair& p = pair(false);
    QuietStdout quiet;
    c.feed(p.corners, p.images, p.masks);
    std::vector<cv::Mat> maps;
    c.getMatGains(maps);
    map = maps[1];
    cv::resize(map, stretched, image.size(), 0, 0, cv::INTER_LINEAR);
  }
};
const Frame& frame() {
  static const Frame f;
  return f;
}

void BM_CudaMultiply(benchmark::State& state) {
  const Frame& f = frame();
  lumaweave::cuda::GpuMat src(f.image), gain(f.stretched), dst;
  for (auto _ : state) {
    cudaMultiply(src, gain, dst);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetItemsProcessed(state.iterations());
}

// The CPU counterpart: BlocksCompensator::apply with the map already at frame size.
void BM_CpuApply(benchmark::State& state) {
  const Frame& f = frame();
  lumaweave::BlocksGainCompensator c;
  std::vector<cv::Mat> maps = {f.stretched};
  c.setMatGains(maps);
  cv::Mat img;
  for (auto _ : state) {
    f.image.copyTo(img);
    c.apply(0, cv::Point(), img, cv::noArray());
    benchmark::DoNotOptimize(img.data);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FeedOurs)->DenseRange(0, 3)->ArgName("kind")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FeedOpenCV)->DenseRange(0, 3)->ArgName("kind")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CudaMultiply)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CpuApply)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

const bool registered =
    (lwbench::compare("BM_FeedOurs", "BM_FeedOpenCV"), lwbench::compare("BM_CudaMultiply", "BM_CpuApply"), true);

}  // namespace

LW_BENCH_MAIN()
