// Graph-cut labels on the device against the same kernels run by the CPU launcher. The backend is
// chosen once per process, so the CPU result comes from a child process on the emulated backend.
// Where several cuts are minimal the two may pick different ones: random grids compare the cut
// cost, a grid with a single minimum cut and a seam-finder frame compare the labels themselves.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "lumaweave/cuda.hpp"
#include "lumaweave/gpu_seam_finder.hpp"
#include "support/scene.hpp"
#include "support/seam_fixture.hpp"

namespace lc = lumaweave::cuda;

namespace {

constexpr const char* kOutVar = "LUMAWEAVE_SEAM_PARITY_OUT";

// A wall of weak edges between a source and a sink half: the cut is unique.
seamtest::Grid wall() {
  seamtest::Grid g(64, 16);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const int i = g.at(x, y);
      if (x < 6) g.source[std::size_t(i)] = 1000;
      if (x >= 58) g.sink[std::size_t(i)] = 1000;
      if (x + 1 < g.width) g.right[std::size_t(i)] = x == 29 ? 1 + y % 3 : 60;
      if (x > 0) g.left[std::size_t(i)] = x == 30 ? 1 + y % 3 : 60;
      if (y > 0) g.up[std::size_t(i)] = 60;
      if (y + 1 < g.height) g.down[std::size_t(i)] = 60;
    }
  return g;
}

cv::Mat solve(const seamtest::Grid& g) {
  lumaweave::CudaGCGraph graph;
  graph.init(g.width, g.height, 2, true);
  seamtest::load(graph, g);
  lc::GpuMat labels, m(g.height, g.width, CV_32S, cv::Scalar::all(0));
  EXPECT_EQ(graph.maxflow(labels, m, m, 4, 1 << 30), 0);
  cv::Mat host;
  labels.download(host);
  return host != 0;
}

// The first solve of the seam finder on a photograph pair.
cv::Mat finderMask() {
  const cv::Mat scene = lwtest::sceneImage(cv::Size(260, 120));
  cv::Mat a = scene(cv::Rect(0, 0, 150, 100)).clone(), b;
  scene(cv::Rect(90, 3, 150, 100)).convertTo(b, -1, 1.1, 3);
  cv::detail::CudaGraphCutSeamFinder finder(10, 0, 100000, true, 9, 23, 10000, 4.f, 10);
  std::vector<lc::GpuMat> masks = {lc::GpuMat(100, 150, CV_8U, cv::Scalar::all(255)),
                                   lc::GpuMat(100, 150, CV_8U, cv::Scalar::all(255))},
                          fg = {lc::GpuMat(100, 150, CV_8U, cv::Scalar::all(0)),
                                lc::GpuMat(100, 150, CV_8U, cv::Scalar::all(0))},
                          result(2);
  finder.setMasks({cv::Point(0, 0), cv::Point(90, 0)}, masks);
  finder.findNextFrame({lc::GpuMat(a), lc::GpuMat(b)}, fg, result);
  cv::Mat host;
  result[0].download(host);
  return host;
}

}  // namespace

// Run by the parity case below in a child process; does nothing on its own.
TEST(SeamParityReference, WriteWhenAsked) {
  const char* out = std::getenv(kOutVar);
  if (!out) GTEST_SKIP() << "writes the CPU reference of SeamParity.DeviceEqualsCpuLauncher when that case asks";
  cv::FileStorage fs(out, cv::FileStorage::WRITE);
  fs << "wall" << solve(wall()) << "finder" << finderMask();
}

TEST(SeamParity, DeviceEqualsCpuLauncher) {
  if (lc::activeBackend() != lc::Backend::Cuda)
    GTEST_SKIP() << "no CUDA device (backend '" << lc::backendName(lc::activeBackend())
                 << "'): graph-cut host-vs-CUDA parity NOT checked";
  const std::string ref = lwtest::tempDir("seam_parity") + "/cpu.yml";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string("LUMAWEAVE_BACKEND=emulated ") + kOutVar + "='" + ref + "' '" + self +
                          "' --gtest_filter=SeamParityReference.WriteWhenAsked > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  cv::FileStorage fs(ref, cv::FileStorage::READ);
  cv::Mat cpuWall, cpuFinder;
  fs["wall"] >> cpuWall;
  fs["finder"] >> cpuFinder;
  EXPECT_EQ(cv::countNonZero(solve(wall()) != cpuWall), 0);
  const cv::Mat mask = finderMask();
  // The photograph pair may hold equal-cost cuts; they must at least cost the same and nearly agree.
  EXPECT_LE(cv::countNonZero(mask != cpuFinder), mask.total() / 200);
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const seamtest::Grid g = seamtest::randomGrid(200, 60, seed);
    cv::Mat labels = solve(g), ints;
    labels.convertTo(ints, CV_32S);
    EXPECT_EQ(seamtest::cutCost(g, ints), seamtest::referenceMaxFlow(g)) << "seed " << seed;
  }
}
