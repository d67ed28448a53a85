// SURF detect-and-describe (cuda::SURF_CUDA as the calibrator configures it) on a grey
// 960x540 and 1920x1080 real photo, against OpenCV's ORB and SIFT on the same image in the
// same run. The argument is the image height; the keypoint count is reported per benchmark.
#include <map>

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/cuda/surf.hpp"

namespace lc = lumaweave::cuda;

namespace {

const cv::Mat& image(int height) {
  static std::map<int, cv::Mat> images;
  cv::Mat& img = images[height];
  if (img.empty()) cv::cvtColor(lwbench::scene(cv::Size(height * 16 / 9, height)), img, cv::COLOR_BGR2GRAY);
  return img;
}

void BM_SURF(benchmark::State& state) {
  const cv::Mat& img = image(int(state.range(0)));
  auto surf = lc::SURF_CUDA::create(300, 4, 2, false, 0.01f, false);
  const lc::GpuMat d_img(img), mask;
  std::vector<cv::KeyPoint> kp;
  lc::GpuMat desc;
  for (auto _ : state) {
    (*surf)(d_img, mask, kp, desc);
    benchmark::DoNotOptimize(desc.data);
  }
  state.counters["keypoints"] = double(kp.size());
}

void runOpenCV(benchmark::State& state, cv::Feature2D& f) {
  const cv::Mat& img = image(int(state.range(0)));
  std::vector<cv::KeyPoint> kp;
  cv::Mat desc;
  for (auto _ : state) {
    f.detectAndCompute(img, cv::noArray(), kp, desc);
    benchmark::DoNotOptimize(desc.data);
  }
  state.counters["keypoints"] = double(kp.size());
}

void BM_OpenCVSIFT(benchmark::State& state) { runOpenCV(state, *cv::SIFT::create()); }
void BM_OpenCVORB(benchmark::State& state) { runOpenCV(state, *cv::ORB::create(2000)); }

#define LW_ARGS ->Arg(540)->Arg(1080)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)
BENCHMARK(BM_SURF) LW_ARGS;
BENCHMARK(BM_OpenCVSIFT) LW_ARGS;
BENCHMARK(BM_OpenCVORB) LW_ARGS;

const bool registered = (lwbench::compare("BM_SURF", "BM_OpenCVSIFT"), lwbench::compare("BM_SURF", "BM_OpenCVORB"),
                         true);

}  // namespace

LW_BENCH_MAIN()
