/*
 * Builds grid max-flow problems and moves them between host vectors and a CudaGCGraph's device
 * buffers. A Grid holds per-node capacities in row-major vectors. randomGrid fills them
 * reproducibly from a seed, referenceMaxFlow solves them with OpenCV's GCGraph, and load writes
 * them into both the per-frame (new_) and residual (d_) buffers. flowValue, capacitiesOf and
 * cutCost read results back for comparison. The device buffers use row stride width1 over
 * graph_size1 elements, so every transfer goes through that padded indexing instead of the grid's
 * own.
 */
#include "support/seam_fixture.hpp"

#include <algorithm>
#include <random>

#include <opencv2/imgproc/detail/gcgraph.hpp>

namespace seamtest {

Grid::Grid(int w, int h) : width(w), height(h) {
  // All six vectors start at zero, which is also what border edges keep, since randomGrid never
  // draws them.
  for (auto* v : {&left, &right, &up, &down, &source, &sink}) v->assign(std::size_t(w) * h, 0);
}

Grid randomGrid(int w, int h, unsigned seed, int max_edge, int max_terminal) {
  Grid g(w, h);
  std::mt19937 rng(seed);
  // Both bounds are inclusive: with max_edge 20 an edge gets 0 to 20.
  std::uniform_int_distribution<int> edge(0, max_edge), term(0, max_terminal), pick(0, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int i = g.at(x, y);
      if (x > 0) g.left[i] = edge(rng);
      if (x + 1 < w) g.right[i] = edge(rng);
      if (y > 0) g.up[i] = edge(rng);
      if (y + 1 < h) g.down[i] = edge(rng);
      const int kind = pick(rng);  // a quarter each: source, sink, both, none
      if (kind == 0 || kind == 2) g.source[i] = term(rng);
      if (kind == 1 || kind == 2) g.sink[i] = term(rng);
    }
  return g;
}

long long referenceMaxFlow(const Grid& g) {
  // Each node adds at most two addEdges calls of two directed edges each, hence 4 edges per node
  // reserved.
  cv::detail::GCGraph<long long> gc(g.width * g.height, 4 * g.width * g.height);
  for (int i = 0; i < g.width * g.height; ++i) gc.addVtx();
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const int i = g.at(x, y);
      gc.addTermWeights(i, g.source[i], g.sink[i]);
      // Each neighbour pair is added once, from its left or top node. The forward capacity is this
      // node's right (or down) edge and the reverse is the neighbour's left (or up) edge.
      if (x + 1 < g.width) gc.addEdges(i, i + 1, g.right[i], g.left[i + 1]);
      if (y + 1 < g.height) gc.addEdges(i, i + g.width, g.down[i], g.up[i + g.width]);
    }
  return gc.maxFlow();
}

namespace {

std::vector<int> padded(const lumaweave::CudaGCGraph& graph, const Grid& g, const std::vector<int>& v) {
  // Padding cells beyond the grid's width or height stay 0.
  std::vector<int> out(std::size_t(graph.graph_size1), 0);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) out[std::size_t(y * graph.width1 + x)] = v[std::size_t(g.at(x, y))];
  return out;
}

void put(int* dst, const std::vector<int>& v) {
  lumaweave::cuda::memcpy(dst, v.data(), v.size() * sizeof(int), lumaweave::cuda::MemcpyHostToDevice);
}

std::vector<int> get(const int* src, int n) {
  std::vector<int> v(std::size_t(n), 0);
  lumaweave::cuda::memcpy(v.data(), src, v.size() * sizeof(int), lumaweave::cuda::MemcpyDeviceToHost);
  return v;
}

}  // namespace

void load(lumaweave::CudaGCGraph& graph, const Grid& g) {
  std::vector<int> excess(g.source.size());
  // Terminal links are folded into one signed excess: source 30 and sink 12 give +18. The 12 that
  // would pass straight through is dropped here and added back by flowValue.
  for (std::size_t i = 0; i < excess.size(); ++i) excess[i] = g.source[i] - g.sink[i];
  const std::vector<int>* src[] = {&g.left, &g.right, &g.up, &g.down, &excess};
  int* news[] = {graph.new_left_weight, graph.new_right_weight, graph.new_up_weight, graph.new_down_weight,
                 graph.new_excess_flow};
  int* residual[] = {graph.d_left_weight, graph.d_right_weight, graph.d_up_weight, graph.d_down_weight,
                     graph.d_excess_flow};
  for (int k = 0; k < 5; ++k) {
    const std::vector<int> p = padded(graph, g, *src[k]);
    // The same capacities go to both families, since a cold solve starts with residual equal to
    // capacity.
    put(news[k], p);
    put(residual[k], p);
  }
}

long long flowValue(const lumaweave::CudaGCGraph& graph, const Grid& g) {
  const std::vector<int> e = get(graph.d_excess_flow, graph.graph_size1);
  long long flow = 0;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const int i = g.at(x, y);
      const int s = g.source[i], t = g.sink[i];
      flow += std::min(s, t);
      // A node with t > s starts at excess s - t, and whatever negative excess remains is unused
      // sink capacity. Example: s = 5, t = 20, final excess -6 gives 5 + (15 - 6) = 14.
      if (t > s) flow += (t - s) - std::max(0, -e[std::size_t(y * graph.width1 + x)]);
    }
  return flow;
}

Grid capacitiesOf(const lumaweave::CudaGCGraph& graph) {
  Grid g(graph.width, graph.height);
  const int n = graph.graph_size1;
  const std::vector<int> l = get(graph.new_left_weight, n), r = get(graph.new_right_weight, n),
                         u = get(graph.new_up_weight, n), d = get(graph.new_down_weight, n),
                         e = get(graph.new_excess_flow, n);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const std::size_t i = std::size_t(g.at(x, y)), j = std::size_t(y * graph.width1 + x);
      g.left[i] = l[j], g.right[i] = r[j], g.up[i] = u[j], g.down[i] = d[j];
      // Signed excess splits back into one terminal: +18 becomes source 18, sink 0. The min(s, t)
      // part dropped by load is not recovered.
      g.source[i] = std::max(0, e[j]);
      g.sink[i] = std::max(0, -e[j]);
    }
  return g;
}

long long cutCost(const Grid& g, const cv::Mat& labels) {
  long long cost = 0;
  auto sinkSide = [&](int x, int y) { return labels.at<int>(y, x) != 0; };
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const int i = g.at(x, y);
      const bool t = sinkSide(x, y);
      // A sink-side node cuts its source link, and a source-side node cuts its sink link.
      cost += t ? g.source[i] : g.sink[i];
      if (t) continue;  // edges from the source side to the sink side
      // Only this node's own outgoing capacity toward a sink-side neighbour counts, so each cut
      // edge is counted once, in its direction.
      if (x > 0 && sinkSide(x - 1, y)) cost += g.left[i];
      if (x + 1 < g.width && sinkSide(x + 1, y)) cost += g.right[i];
      if (y > 0 && sinkSide(x, y - 1)) cost += g.up[i];
      if (y + 1 < g.height && sinkSide(x, y + 1)) cost += g.down[i];
    }
  return cost;
}

}  // namespace seamtest
