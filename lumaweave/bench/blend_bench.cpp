// Multi-band blending of one frame (feed both images + blend), 5 bands, 32F weights, against
// OpenCV's CPU cv::detail::MultiBandBlender on the same input in the same run. Video use: our
// blender is prepared once; OpenCV's needs prepare every frame (its blend releases the pyramids)
// and rebuilds the weight pyramids in every feed. Argument 0: a 200x1080 blend strip (two
// fully overlapping images); 1: a 3840x1080 area (two 2120x1080 images overlapping by 400).
#include <cmath>

#include <benchmark/benchmark.h>
#include <opencv2/core/ocl.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include "bench_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_blenders.hpp"

namespace {

struct Input {
  cv::Mat images[2], masks[2];
  std::vector<cv::Point> corners;
  std::vector<cv::Size> sizes;
};

Input makeInput(bool full) {
  Input in;
  const cv::Size area = full ? cv::Size(3840, 1080) : cv::Size(200, 1080);
  const cv::Mat scene = lwbench::scene(area);
  const int w = full ? 2120 : 200, x1 = full ? 1720 : 0;
  in.images[0] = scene(cv::Rect(0, 0, w, area.height)).clone();
  in.images[1] = scene(cv::Rect(x1, 0, w, area.height)).clone();
  in.corners = {cv::Point(0, 0), cv::Point(x1, 0)};
  in.sizes = {in.images[0].size(), in.images[1].size()};
  for (int i = 0; i < 2; ++i) in.masks[i] = cv::Mat(in.sizes[i], CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < area.height; ++y) {
    const int seam = area.width / 2 + int(std::lround(40 * std::sin(y / 50.0)));
    in.masks[0].row(y).colRange(0, std::min(seam, w)).setTo(255);
    in.masks[1].row(y).colRange(std::max(seam - x1, 0), w).setTo(255);
  }
  return in;
}

const Input& input(bool full) {
  static const Input strip = makeInput(false), wide = makeInput(true);
  return full ? wide : strip;
}

void BM_OpenCVMultiBand(benchmark::State& state) {
  cv::ocl::setUseOpenCL(false);
  const Input& in = input(state.range(0) != 0);
  cv::Mat dst, dst_mask;
  for (auto _ : state) {
    cv::detail::MultiBandBlender blender(false, 5, CV_32F);
    blender.Blender::prepare(in.corners, in.sizes);
    blender.feed(in.images[0], in.masks[0], in.corners[0]);
    blender.feed(in.images[1], in.masks[1], in.corners[1]);
    blender.blend(dst, dst_mask);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FastMultiBand(benchmark::State& state) {
  namespace lc = lumaweave::cuda;
  const Input& in = input(state.range(0) != 0);
  lumaweave::FastMultiBandBlender blender(5, CV_32F);
  blender.prepare(in.corners, in.sizes, {lc::GpuMat(in.masks[0]), lc::GpuMat(in.masks[1])});
  const lc::GpuMat src0(in.images[0]), src1(in.images[1]);
  lc::GpuMat dst;
  lc::Stream& stream = lc::Stream::Null();
  const auto allocations = lc::counters().allocations;
  for (auto _ : state) {
    blender.feed(0, src0, stream);
    blender.feed(1, src1, stream);
    blender.blend(dst, stream);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetItemsProcessed(state.iterations());
  // The first blend allocates the output; every later frame reuses every buffer.
  state.counters["allocs"] = double(lc::counters().allocations - allocations);
}

BENCHMARK(BM_OpenCVMultiBand)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FastMultiBand)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

const bool registered = (lwbench::compare("BM_FastMultiBand", "BM_OpenCVMultiBand"), true);

}  // namespace

LW_BENCH_MAIN()
