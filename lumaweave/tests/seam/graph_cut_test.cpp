// The push-relabel cut against OpenCV's exact CPU max-flow: flow value and cut cost on random and
// hand-made grids, blocks in parallel and threads shuffled.
#include <gtest/gtest.h>

#include <type_traits>

#include "cuda/launch.cuh"
#include "lumaweave/cudaGraphCut.hpp"
#include "support/seam_fixture.hpp"

using lumaweave::CudaGCGraph;
using lumaweave::cuda::GpuMat;
using seamtest::Grid;

namespace {

struct ShuffleScope {
  explicit ShuffleScope(bool on) : was(lumaweave::cuda::detail::shuffleThreads()) {
    lumaweave::cuda::detail::setShuffleThreads(on);
  }
  ~ShuffleScope() { lumaweave::cuda::detail::setShuffleThreads(was); }
  bool was;
};

GpuMat windowMask(const Grid& g) { return GpuMat(g.height, g.width, CV_32S, cv::Scalar::all(0)); }

// Solves g cold; checks flow value and cut cost against the exact solver.
void expectMinCut(const Grid& g, int iterationsPerCheck, const std::string& what) {
  CudaGCGraph graph;
  graph.init(g.width, g.height, 2, true);
  seamtest::load(graph, g);
  GpuMat labels, m = windowMask(g);
  ASSERT_EQ(graph.maxflow(labels, m, m, iterationsPerCheck, 1 << 30), 0) << what;
  const long long expected = seamtest::referenceMaxFlow(g);
  EXPECT_TRUE(graph.lastSolve().converged) << what;
  EXPECT_EQ(seamtest::flowValue(graph, g), expected) << what;
  cv::Mat host;
  labels.download(host);
  ASSERT_EQ(host.size(), cv::Size(g.width, g.height));
  EXPECT_EQ(seamtest::cutCost(g, host), expected) << what;
}

}  // namespace

TEST(GraphCut, GeometryOfA33x9Window) {
  CudaGCGraph graph;
  graph.init(33, 9, 2, false);
  EXPECT_EQ(graph.width1, 64);
  EXPECT_EQ(graph.height1, 16);
  EXPECT_EQ(graph.graph_size, 297);
  EXPECT_EQ(graph.graph_size1, 1024);
  EXPECT_EQ(graph.size_int, 4096);
  EXPECT_EQ(graph.blocks_x, 2);
  EXPECT_EQ(graph.blocks_y, 2);
  EXPECT_EQ(graph.num_of_blocks, 4);
  EXPECT_EQ(lumaweave::divCeil(33, 32), 2);
  EXPECT_EQ(lumaweave::divCeil(64, 32), 2);
  EXPECT_EQ(lumaweave::divCeil(0, 32), 0);
}

TEST(GraphCut, RandomGridsGiveTheExactMaximumFlowAndAMinimumCut) {
  const cv::Size sizes[] = {{33, 9}, {64, 16}, {200, 60}};
  for (const cv::Size& s : sizes)
    for (unsigned seed = 1; seed <= 3; ++seed)
      for (int k : {1, 7})
        expectMinCut(seamtest::randomGrid(s.width, s.height, seed * 101 + unsigned(s.width)), k,
                     cv::format("%dx%d seed %u k %d", s.width, s.height, seed, k));
}

TEST(GraphCut, RandomGridsWithShuffledThreads) {
  ShuffleScope shuffle(true);
  for (unsigned seed = 1; seed <= 3; ++seed) {
    expectMinCut(seamtest::randomGrid(33, 9, seed), 1, cv::format("33x9 seed %u", seed));
    expectMinCut(seamtest::randomGrid(64, 16, seed + 50, 5, 60), 3, cv::format("64x16 seed %u", seed));
  }
}

TEST(GraphCut, HandMadeCapacityPatterns) {
  // A wall of weak vertical edges between a source half and a sink half: the cut follows it.
  Grid wall(40, 12);
  for (int y = 0; y < wall.height; ++y)
    for (int x = 0; x < wall.width; ++x) {
      const int i = wall.at(x, y);
      if (x < 5) wall.source[i] = 1000;
      if (x >= 35) wall.sink[i] = 1000;
      const bool weak = x == 17;
      if (x + 1 < wall.width) wall.right[i] = weak ? 1 : 50;
      if (x > 0) wall.left[i] = x == 18 ? 1 : 50;
      if (y > 0) wall.up[i] = 50;
      if (y + 1 < wall.height) wall.down[i] = 50;
    }
  expectMinCut(wall, 1, "wall");
  // Supply trapped far from the sink behind a zero-capacity column.
  Grid trapped = wall;
  for (int y = 0; y < trapped.height; ++y) trapped.right[std::size_t(trapped.at(17, y))] = 0;
  expectMinCut(trapped, 2, "trapped");
  // Only terminal links, no edges at all; and nothing at all.
  Grid terminals(33, 9);
  for (int i = 0; i < 33 * 9; ++i) (i % 3 ? terminals.source : terminals.sink)[std::size_t(i)] = i % 7;
  expectMinCut(terminals, 1, "terminals only");
  expectMinCut(Grid(33, 9), 1, "empty");
}

TEST(GraphCut, NoPushEndsAfterTwoChecks) {
  CudaGCGraph graph;
  graph.init(33, 9, 2, true);
  seamtest::load(graph, Grid(33, 9));
  GpuMat labels, m(9, 33, CV_32S, cv::Scalar::all(0));
  EXPECT_EQ(graph.maxflow(labels, m, m, 1, 100), 0);
  EXPECT_EQ(graph.lastSolve().passes, 2);
  EXPECT_EQ(graph.maxflow(labels, m, m, 5, 100), 0);
  EXPECT_EQ(graph.lastSolve().passes, 10);
}

TEST(GraphCut, SearchBudgetAndBadArguments) {
  CudaGCGraph graph;
  graph.init(33, 9, 2, true);
  seamtest::load(graph, seamtest::randomGrid(33, 9, 7));
  GpuMat labels(3, 3, CV_32S, cv::Scalar::all(5)), m(9, 33, CV_32S, cv::Scalar::all(0));
  // A budget of 0 levels is always exceeded; labels stay as they were.
  EXPECT_EQ(graph.maxflow(labels, m, m, 1, 0), 1);
  EXPECT_EQ(labels.size(), cv::Size(3, 3));
  EXPECT_THROW(graph.maxflow(labels, m, m, 0, 100), std::invalid_argument);
  EXPECT_THROW(graph.init(10, 10, 3, true), std::invalid_argument);
  CudaGCGraph empty;  // never allocated
  EXPECT_THROW(empty.maxflow(labels, m, m, 1, 100), std::logic_error);
}

TEST(GraphCut, MoveOnlyAndReinitialisable) {
  static_assert(!std::is_copy_constructible<CudaGCGraph>::value, "graph must not be copyable");
  static_assert(std::is_nothrow_move_constructible<CudaGCGraph>::value, "graph must be movable");
  { CudaGCGraph never_allocated; }  // releases nothing, reports nothing
  CudaGCGraph a;
  a.init(64, 16, 2, true);
  a.init(33, 9, 2, true);  // releases the first buffers
  const Grid g = seamtest::randomGrid(33, 9, 3);
  seamtest::load(a, g);
  CudaGCGraph b(std::move(a));
  EXPECT_EQ(a.d_excess_flow, nullptr);
  std::vector<CudaGCGraph> graphs;
  graphs.push_back(std::move(b));
  graphs.resize(3);
  GpuMat labels, m(9, 33, CV_32S, cv::Scalar::all(0));
  ASSERT_EQ(graphs[0].maxflow(labels, m, m, 2, 1 << 30), 0);
  EXPECT_EQ(seamtest::flowValue(graphs[0], g), seamtest::referenceMaxFlow(g));
  // A new geometry without allocation releases the old buffers rather than keeping ones that no
  // longer fit; building capacities on it is refused.
  graphs[0].init(100, 50, 2, false);
  EXPECT_EQ(graphs[0].d_excess_flow, nullptr);
  const GpuMat img(50, 100, CV_32FC3, cv::Scalar::all(0)), ints(50, 100, CV_32S, cv::Scalar::all(0));
  EXPECT_THROW(graphs[0].setGraphWeightsColor(img, img, ints, ints, ints, ints, ints, ints, 10, 10, true),
               std::logic_error);
}
