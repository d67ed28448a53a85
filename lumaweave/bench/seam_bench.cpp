// One pair solve of the seam finder on a 200x1100 window (the overlap band of two 1080p cameras,
// 180 columns, plus the 10-pixel gap), cold (every frame solved afresh) and warm (following the
// seam from frame to frame over consecutive video frames), against OpenCV's CPU
// GraphCutSeamFinder (COST_COLOR) on the same two images. The warm solve runs with and without the
// seam hold (the temporal weight the live stitcher uses), with the device work each frame queues.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>
#include <opencv2/videoio.hpp>

#include "bench_support.hpp"
#include "lumaweave/cuda/runtime.hpp"
#include "lumaweave/gpu_seam_finder.hpp"

namespace {

using lumaweave::cuda::GpuMat;

constexpr int kRows = 1080, kCols = 400, kOverlap = 180, kFrames = 24;

// Consecutive frames of vtest.avi scaled to 1080 rows, seen by two cameras whose views overlap by
// 180 columns; the second camera is brighter and sits two rows lower (a little parallax).
struct Clip {
  std::vector<cv::Mat> cam0, cam1;
  std::vector<cv::Point> corners{cv::Point(0, 0), cv::Point(kCols - kOverlap, 0)};
  Clip() {
    cv::VideoCapture video(std::string(LUMAWEAVE_OPENCV_DATA) + "/vtest.avi");
    cv::Mat frame, big;
    for (int i = 0; i < kFrames && video.read(frame); ++i) {
      cv::resize(frame, big, cv::Size(), 1082.0 / frame.rows, 1082.0 / frame.rows, cv::INTER_LINEAR);
      cam0.push_back(big(cv::Rect(200, 0, kCols, kRows)).clone());
      cv::Mat b;
      big(cv::Rect(200 + kCols - kOverlap, 2, kCols, kRows)).convertTo(b, -1, 1.1, 3);
      cam1.push_back(b);
    }
    if (cam0.empty()) throw std::runtime_error("vtest.avi gave no frames");
  }
};

const Clip& clip() {
  static const Clip c;
  return c;
}

void BM_OpenCVGraphCut(benchmark::State& state) {
  const Clip& c = clip();
  std::vector<cv::UMat> src(2), masks(2);
  c.cam0[0].convertTo(src[0], CV_32F);
  c.cam1[0].convertTo(src[1], CV_32F);
  cv::detail::GraphCutSeamFinder finder(cv::detail::GraphCutSeamFinderBase::COST_COLOR);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& m : masks) m = cv::UMat(kRows, kCols, CV_8U, cv::Scalar::all(255));
    state.ResumeTiming();
    finder.find(src, c.corners, masks);
  }
}

// use_previous_seam false: every frame is a cold solve of the whole overlap.
void solveLoop(benchmark::State& state, bool follow, int hold = 0) {
  const Clip& c = clip();
  cv::detail::CudaGraphCutSeamFinder finder(10, cv::detail::GraphCutSeamFinderBase::COST_COLOR, 100000, follow, 9, 23,
                                            10000, 2.f, 10);
  finder.setTemporalWeight(hold);
  std::vector<GpuMat> masks = {GpuMat(kRows, kCols, CV_8U, cv::Scalar::all(255)),
                               GpuMat(kRows, kCols, CV_8U, cv::Scalar::all(255))};
  finder.setMasks(c.corners, masks);
  std::vector<std::vector<GpuMat>> images;
  for (std::size_t i = 0; i < c.cam0.size(); ++i) images.push_back({GpuMat(c.cam0[i]), GpuMat(c.cam1[i])});
  const std::vector<GpuMat> fg = {GpuMat(kRows, kCols, CV_8U, cv::Scalar::all(0)),
                                  GpuMat(kRows, kCols, CV_8U, cv::Scalar::all(0))};
  std::vector<GpuMat> result(2);
  finder.findNextFrame(images[0], fg, result);  // the first (cold) solve of the followed seam
  std::size_t frame = 1;
  double passes = 0, solves = 0, launches = 0, waits = 0;
  for (auto _ : state) {
    const auto before = lumaweave::cuda::counters();
    finder.findNextFrame(images[frame % images.size()], fg, result);
    const auto work = lumaweave::cuda::counters() - before;
    launches += double(work.kernel_launches);
    waits += double(work.host_waits());
    passes += finder.graph(0, 1).lastSolve().passes;
    solves += 1;
    frame = frame + 1 == images.size() ? 1 : frame + 1;
  }
  state.counters["passes"] = passes / std::max(1.0, solves);
  state.counters["launches"] = launches / std::max(1.0, solves);
  state.counters["host_waits"] = waits / std::max(1.0, solves);
  state.counters["window"] = finder.graph(0, 1).width * 10000.0 + finder.graph(0, 1).height;
}

void BM_SeamColdSolve(benchmark::State& state) { solveLoop(state, false); }
void BM_SeamWarmSolve(benchmark::State& state) { solveLoop(state, true); }
// The live stitcher's default hold (foreground level 8) at this finder's penalty.
void BM_SeamWarmSolveHold(benchmark::State& state) {
  solveLoop(state, true, cv::detail::CudaGraphCutSeamFinder::temporalWeightFor(8, 10000));
}

BENCHMARK(BM_OpenCVGraphCut)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SeamColdSolve)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SeamWarmSolve)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SeamWarmSolveHold)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

const bool registered = (lwbench::compare("BM_SeamColdSolve", "BM_OpenCVGraphCut"),
                         lwbench::compare("BM_SeamWarmSolve", "BM_OpenCVGraphCut"),
                         lwbench::compare("BM_SeamWarmSolveHold", "BM_SeamWarmSolve"), true);

}  // namespace

LW_BENCH_MAIN()
