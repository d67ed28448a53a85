// The offline stitchers on four views panned over a real photo: the detailed stitcher (default
// flags, and with ORB features like OpenCV's one-call stitcher), ImageStitcher, and
// cv::Stitcher itself as the baseline. Progress printing goes to /dev/null while timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/stitching.hpp>

#include "bench_support.hpp"
#include "lumaweave/detailed_stitcher.hpp"
#include "lumaweave/image_stitcher.hpp"
#include "pano_views.hpp"

namespace {

// Built once on first call and shared by every benchmark, so rendering the scene and cutting the
// four views never lands inside a timed loop.
const std::vector<cv::Mat>& views() {
  static const lwrig::PanoViews v(lwbench::scene(cv::Size(1200, 800)));
  return v.views();
}

// Turns the flags into a command line with "pano" as the program name; the pointers in argv point
// into the by-value flags, which stay alive until Settings has been built.
lumaweave::DetailedStitcher::Settings settings(std::vector<std::string> flags) {
  flags.insert(flags.begin(), "pano");
  std::vector<char*> argv;
  for (std::string& a : flags) argv.push_back(&a[0]);
  return lumaweave::DetailedStitcher::Settings(int(flags.size()), argv.data());
}

// Keeps the stitchers' progress report out of the benchmark output.
struct Quiet {
  std::ostringstream sink;
  // The rdbuf swap happens as this member initialises, after sink exists; the destructor restores
  // cout before sink is destroyed, so cout never points at a dead buffer.
  std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
  ~Quiet() { std::cout.rdbuf(out); }
};

void runDetailed(benchmark::State& state, const std::vector<std::string>& flags) {
  lumaweave::DetailedStitcher stitcher(settings(flags));
  cv::Mat pano;
  for (auto _ : state) {
    // Made inside the loop, so each iteration silences and restores cout around one stitch.
    Quiet quiet;
    if (!stitcher.Stitch(views(), pano)) state.SkipWithError("stitch failed");
  }
  // pano keeps the last iteration's result, so these counters give its size.
  state.counters["width"] = pano.cols;
  state.counters["height"] = pano.rows;
}

void BM_DetailedStitcher(benchmark::State& state) { runDetailed(state, {"--try_cuda", "no"}); }
void BM_DetailedStitcherOrb(benchmark::State& state) { runDetailed(state, {"--features", "orb"}); }

void BM_ImageStitcher(benchmark::State& state) {
  lumaweave::ImageStitcher stitcher{lumaweave::ImageStitcher::Settings()};
  cv::Mat pano;
  for (auto _ : state)
    if (!stitcher.Stitch(views(), pano)) state.SkipWithError("stitch failed");
  state.counters["width"] = pano.cols;
  state.counters["height"] = pano.rows;
}

// A new cv::Stitcher is created every iteration, so its construction is timed, unlike the
// stitchers above, which are built before the loop.
void BM_OpenCVStitcher(benchmark::State& state) {
  cv::Mat pano;
  for (auto _ : state)
    if (cv::Stitcher::create(cv::Stitcher::PANORAMA)->stitch(views(), pano) != cv::Stitcher::OK)
      state.SkipWithError("stitch failed");
  state.counters["width"] = pano.cols;
  state.counters["height"] = pano.rows;
}

}  // namespace

// Wall-clock time, so threads the stitchers start are counted.
BENCHMARK(BM_DetailedStitcher)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DetailedStitcherOrb)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ImageStitcher)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenCVStitcher)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

namespace {
// The comma expression registers each comparison during static initialisation, before main runs.
const bool registered = (lwbench::compare("BM_DetailedStitcher", "BM_OpenCVStitcher"),
                         lwbench::compare("BM_DetailedStitcherOrb", "BM_OpenCVStitcher"),
                         lwbench::compare("BM_ImageStitcher", "BM_OpenCVStitcher"), true);
}

LW_BENCH_MAIN()
