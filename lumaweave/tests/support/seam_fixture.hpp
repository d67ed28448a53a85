// Random and hand-made capacity grids loaded straight into a graph, and the exact CPU yardstick.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cudaGraphCut.hpp"

namespace seamtest {

// Capacities of a width x height grid: per node the edge toward each neighbour (0 at the border)
// and the two terminal links.
struct Grid {
  int width = 0, height = 0;
  std::vector<int> left, right, up, down, source, sink;
  Grid(int w, int h);
  int at(int x, int y) const { return y * width + x; }
};

Grid randomGrid(int w, int h, unsigned seed, int max_edge = 20, int max_terminal = 40);

// Maximum flow of the grid by OpenCV's exact CPU solver.
long long referenceMaxFlow(const Grid& g);

// Loads the grid as this frame's capacities and as the residual graph of a cold solve.
void load(lumaweave::CudaGCGraph& graph, const Grid& g);

// Flow that reached the sink in a cold solve, from the residual excess.
long long flowValue(const lumaweave::CudaGCGraph& graph, const Grid& g);

// This frame's capacities (the new_ family) of an allocated graph, read back as a grid.
Grid capacitiesOf(const lumaweave::CudaGCGraph& graph);

// Cost of the cut a labelling makes (non-zero = sink side).
long long cutCost(const Grid& g, const cv::Mat& labels);

}  // namespace seamtest
