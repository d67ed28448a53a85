// SURF detect-and-describe (cuda::SURF_CUDA as the calibrator configures it, with its default
// threshold 200) on a grey 960x540 and 1920x1080 real photo (graf1.png, a textured scene),
// against OpenCV's ORB and SIFT on the same image in the same run; and the brute-force kNN match
// (k = 2) of 2,000 x 2,000 SIFT descriptors on the device layer against cv::BFMatcher. The
// argument is the image height (or the descriptor count); keypoint counts are reported.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/cuda/surf.hpp"

namespace lc = lumaweave::cuda;

namespace {

const cv::Mat& image(int height) {
  static std::map<int, cv::Mat> images;
  cv::Mat& img = images[height];
  if (img.empty()) {
    cv::Mat photo = cv::imread(std::string(LUMAWEAVE_OPENCV_DATA) + "/graf1.png", cv::IMREAD_GRAYSCALE);
    if (photo.empty()) cv::cvtColor(lwbench::scene(cv::Size(800, 640)), photo, cv::COLOR_BGR2GRAY);
    cv::resize(photo, img, cv::Size(height * 16 / 9, height), 0, 0, cv::INTER_LINEAR);
  }
  return img;
}

void BM_SURF(benchmark::State& state) {
  const cv::Mat& img = image(int(state.range(0)));
  auto surf = lc::SURF_CUDA::create(200, 4, 2, false, 0.01f, false);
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

// SIFT descriptors of a real image, n rows each side (query: the image, train: the image
// shifted and blurred, so nearest neighbours are real matches).
const cv::Mat& descriptors(int n, int side) {
  static std::map<std::pair<int, int>, cv::Mat> cache;
  cv::Mat& d = cache[{n, side}];
  if (d.empty()) {
    cv::Mat img = image(1080).clone();
    if (side == 1) cv::GaussianBlur(img(cv::Rect(7, 5, img.cols - 7, img.rows - 5)), img, cv::Size(3, 3), 0.8);
    std::vector<cv::KeyPoint> kp;
    cv::SIFT::create(n)->detectAndCompute(img, cv::noArray(), kp, d);
    d = d.rowRange(0, std::min(n, d.rows)).clone();
  }
  return d;
}

void BM_KnnMatch(benchmark::State& state) {
  const int n = int(state.range(0));
  const lc::GpuMat q(descriptors(n, 0)), t(descriptors(n, 1));
  auto matcher = lc::DescriptorMatcher::createBFMatcher(cv::NORM_L2);
  std::vector<std::vector<cv::DMatch>> m;
  for (auto _ : state) {
    matcher->knnMatch(q, t, m, 2);
    benchmark::DoNotOptimize(m.data());
  }
  state.counters["queries"] = double(q.rows);
}

void BM_OpenCVBFMatcher(benchmark::State& state) {
  const int n = int(state.range(0));
  const cv::Mat& q = descriptors(n, 0);
  const cv::Mat& t = descriptors(n, 1);
  cv::BFMatcher matcher(cv::NORM_L2);
  std::vector<std::vector<cv::DMatch>> m;
  for (auto _ : state) {
    matcher.knnMatch(q, t, m, 2);
    benchmark::DoNotOptimize(m.data());
  }
  state.counters["queries"] = double(q.rows);
}

#define LW_ARGS ->Arg(540)->Arg(1080)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)
BENCHMARK(BM_SURF) LW_ARGS;
BENCHMARK(BM_OpenCVSIFT) LW_ARGS;
BENCHMARK(BM_OpenCVORB) LW_ARGS;
BENCHMARK(BM_KnnMatch)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OpenCVBFMatcher)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

const bool registered = (lwbench::compare("BM_SURF", "BM_OpenCVSIFT"), lwbench::compare("BM_SURF", "BM_OpenCVORB"),
                         lwbench::compare("BM_KnnMatch", "BM_OpenCVBFMatcher"), true);

}  // namespace

LW_BENCH_MAIN()
