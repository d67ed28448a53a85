// The graph's buffers: geometry, allocation, release, and the capacity bookkeeping copies.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "lumaweave/cudaGraphCut.hpp"

namespace lumaweave {

// Integer ceiling division for positive a and b: divCeil(70, 32) gives 2 + 1 = 3, and divCeil(64,
// 32) gives exactly 2.
int divCeil(int a, int b) { return a / b + (a % b != 0 ? 1 : 0); }

// Returns at once on success; otherwise prints the error text, file and line to stderr, and with
// abort set ends the process with the error code as its exit status.
void gpuAssert(cuda::Error code, const char* file, int64_t line, bool abort) {
  if (code == cuda::Success) return;
  std::fprintf(stderr, "GPUAssert: %s %s %lld\n", cuda::getErrorString(code), file, (long long)line);
  if (abort) std::exit(int(code));
}

// The default graph has a 0 x 0 geometry and allocates nothing; buffers come only from a later
// init with allocateMemory set.
CudaGCGraph::CudaGCGraph() { init(0, 0, 2, false); }

CudaGCGraph::~CudaGCGraph() { cudaCutsFreeMem(); }

// The buffers change owner by swapping every member, so only one of the two objects ever frees
// them.
CudaGCGraph::CudaGCGraph(CudaGCGraph&& other) noexcept { swapWith(other); }

CudaGCGraph& CudaGCGraph::operator=(CudaGCGraph&& other) noexcept {
  if (this != &other) {
    // Freeing and resetting to the empty geometry first means that after the swap, other holds an
    // empty graph instead of this object's old buffers.
    cudaCutsFreeMem();
    init(0, 0, 2, false);
    swapWith(other);
  }
  return *this;
}

// A member added to the class needs a swap here too, or a move leaves it behind with the source
// object.
void CudaGCGraph::swapWith(CudaGCGraph& o) noexcept {
  std::swap(width, o.width), std::swap(height, o.height), std::swap(width1, o.width1), std::swap(height1, o.height1);
  std::swap(graph_size, o.graph_size), std::swap(graph_size1, o.graph_size1), std::swap(size_int, o.size_int);
  std::swap(threads_x, o.threads_x), std::swap(threads_y, o.threads_y);
  std::swap(blocks_x, o.blocks_x), std::swap(blocks_y, o.blocks_y);
  std::swap(num_of_threads_per_block, o.num_of_threads_per_block), std::swap(num_of_blocks, o.num_of_blocks);
  std::swap(num_Labels, o.num_Labels);
  std::swap(d_left_weight, o.d_left_weight), std::swap(d_right_weight, o.d_right_weight);
  std::swap(d_down_weight, o.d_down_weight), std::swap(d_up_weight, o.d_up_weight);
  std::swap(d_excess_flow, o.d_excess_flow);
  std::swap(orig_left_weight, o.orig_left_weight), std::swap(orig_right_weight, o.orig_right_weight);
  std::swap(orig_down_weight, o.orig_down_weight), std::swap(orig_up_weight, o.orig_up_weight);
  std::swap(orig_excess_flow, o.orig_excess_flow);
  std::swap(new_left_weight, o.new_left_weight), std::swap(new_right_weight, o.new_right_weight);
  std::swap(new_down_weight, o.new_down_weight), std::swap(new_up_weight, o.new_up_weight);
  std::swap(new_excess_flow, o.new_excess_flow);
  std::swap(d_relabel_mask, o.d_relabel_mask), std::swap(d_graph_heightr, o.d_graph_heightr);
  std::swap(d_graph_heightw, o.d_graph_heightw), std::swap(d_pixel_mask, o.d_pixel_mask);
  std::swap(seam, o.seam), std::swap(seam_old, o.seam_old), std::swap(d_finish, o.d_finish);
  std::swap(d_over, o.d_over), std::swap(d_counter, o.d_counter), std::swap(d_relabel, o.d_relabel);
  std::swap(d_block_num, o.d_block_num);
  std::swap(h_reset_mem, o.h_reset_mem), std::swap(h_graph_height, o.h_graph_height);
  std::swap(h_pixel_mask, o.h_pixel_mask), std::swap(h_relabel_mask, o.h_relabel_mask);
  std::swap(h_over, o.h_over), std::swap(counter, o.counter);
  std::swap(d_frontier_, o.d_frontier_), std::swap(d_next_frontier_, o.d_next_frontier_);
  std::swap(d_stats_, o.d_stats_), std::swap(h_stats_, o.h_stats_), std::swap(labels_scratch_, o.labels_scratch_);
  std::swap(allocated_, o.allocated_), std::swap(stats_, o.stats_);
  std::swap(seamHold_, o.seamHold_), std::swap(seamKnown_, o.seamKnown_);
  std::swap(holdReach_, o.holdReach_), std::swap(d_free_rows_, o.d_free_rows_);
}

void CudaGCGraph::init(int col, int row, int numLabels, bool allocateMemory) {
  // Both checks come before any release, so a rejected call leaves the previous buffers and
  // geometry as they were.
  if (col < 0 || row < 0) throw std::invalid_argument("CudaGCGraph::init expects a non-negative window size.");
  if (numLabels != 2) throw std::invalid_argument("CudaGCGraph::init supports two labels only.");
  // A second init releases the first one's buffers: they would neither be freed nor fit the new
  // geometry.
  if (allocated_) cudaCutsFreeMem();
  width = col;
  height = row;
  num_Labels = numLabels;
  // Pads the width up to a multiple of the 32-thread block width: width 100 gives ceil(3.125) * 32
  // = 128.
  width1 = int(std::ceil(float(width) / 32.0f) * 32);
  // Pads the height up to a multiple of 8 rows: height 50 gives 56.
  height1 = int(std::ceil(float(height) / 8.0f) * 8);
  graph_size = width * height;
  graph_size1 = width1 * height1;
  // Bytes in one per-node int array over the padded grid: 128 * 56 * 4 = 28672.
  size_int = graph_size1 * int(sizeof(int));
  threads_x = 32;
  threads_y = 8;
  // Exact after padding: 128 / 32 = 4 blocks across and 56 / 8 = 7 down.
  blocks_x = int(std::ceil(float(width1) / 32.0f));
  blocks_y = int(std::ceil(float(height1) / 8.0f));
  num_of_threads_per_block = 256;
  // The flat launch covers every padded node: 7168 / 256 = 28 blocks.
  num_of_blocks = int(std::ceil(float(graph_size1) / 256.0f));
  // An empty window allocates nothing and leaves allocated_ false, so updateEdgeCapacities then
  // does nothing.
  if (allocateMemory && graph_size > 0) {
    h_mem_init();
    d_mem_init();
    allocated_ = true;
  }
}

// Must run before d_mem_init, which zeroes the device arrays from h_reset_mem; the ()
// zero-initializes the first two arrays, while the pixel mask is left unset.
void CudaGCGraph::h_mem_init() {
  h_reset_mem = new int[graph_size1]();
  h_graph_height = new int[graph_size1]();
  h_relabel_mask = new int[graph_size1];
  for (int i = 0; i < graph_size1; ++i) h_relabel_mask[i] = 1;
  h_pixel_mask = new bool[graph_size1];
}

namespace {

template <typename T> void deviceAlloc(T** p, std::size_t bytes) {
  void* v = nullptr;
  LW_GPU_ASSERT(cuda::malloc(&v, bytes));
  *p = static_cast<T*>(v);
}

void deviceFree(void* p) {
  // Null pointers are skipped, so freeing a graph whose buffers were never allocated makes no
  // device calls.
  if (p) LW_GPU_ASSERT(cuda::free(p));
}

}  // namespace

void CudaGCGraph::d_mem_init() {
  // The seam arrays and d_free_rows_ hold one int per real row (height, not the padded height1).
  deviceAlloc(&seam, sizeof(int) * std::size_t(height));
  deviceAlloc(&seam_old, sizeof(int) * std::size_t(height));
  // Fifteen per-node arrays (working, orig and new copies of four edge weights plus excess flow),
  // each size_int bytes and all zeroed from h_reset_mem.
  int** node_arrays[] = {&d_left_weight,    &d_right_weight,    &d_down_weight,   &d_up_weight,
                         &d_excess_flow,    &orig_left_weight,  &orig_right_weight, &orig_down_weight,
                         &orig_up_weight,   &orig_excess_flow,  &new_left_weight, &new_right_weight,
                         &new_down_weight,  &new_up_weight,     &new_excess_flow};
  for (int** a : node_arrays) deviceAlloc(a, std::size_t(size_int));
  for (int** a : node_arrays) LW_GPU_ASSERT(cuda::memcpy(*a, h_reset_mem, std::size_t(size_int), cuda::MemcpyHostToDevice));
  deviceAlloc(&d_relabel_mask, std::size_t(size_int));
  // The relabel mask starts at 1 for every node, from the host copy; the two height arrays are not
  // cleared here.
  LW_GPU_ASSERT(cuda::memcpy(d_relabel_mask, h_relabel_mask, std::size_t(size_int), cuda::MemcpyHostToDevice));
  deviceAlloc(&d_graph_heightr, std::size_t(size_int));
  deviceAlloc(&d_graph_heightw, std::size_t(size_int));
  // One byte per padded node.
  deviceAlloc(&d_pixel_mask, std::size_t(graph_size1));
  // d_over and d_finish are single bytes; the counters are single ints.
  deviceAlloc(&d_over, 1);
  deviceAlloc(&d_counter, sizeof(int));
  deviceAlloc(&d_finish, 1);
  deviceAlloc(&d_relabel, sizeof(int));
  deviceAlloc(&d_block_num, sizeof(int));
  deviceAlloc(&d_frontier_, std::size_t(size_int));
  deviceAlloc(&d_next_frontier_, std::size_t(size_int));
  deviceAlloc(&d_stats_, sizeof(h_stats_));
  deviceAlloc(&d_free_rows_, sizeof(int) * std::size_t(height));
}

// Each host and device pointer is nulled after it is freed, so a second call deletes and frees
// nothing.
void CudaGCGraph::cudaCutsFreeMem() {
  delete[] h_reset_mem;
  delete[] h_graph_height;
  delete[] h_pixel_mask;
  delete[] h_relabel_mask;
  h_reset_mem = h_graph_height = h_relabel_mask = nullptr;
  h_pixel_mask = nullptr;
  // This list must name every device buffer that d_mem_init allocates, or that buffer leaks on
  // free and re-init.
  void** device[] = {reinterpret_cast<void**>(&seam),           reinterpret_cast<void**>(&seam_old),
                     reinterpret_cast<void**>(&d_left_weight),  reinterpret_cast<void**>(&d_right_weight),
                     reinterpret_cast<void**>(&d_down_weight),  reinterpret_cast<void**>(&d_up_weight),
                     reinterpret_cast<void**>(&d_excess_flow),  reinterpret_cast<void**>(&orig_left_weight),
                     reinterpret_cast<void**>(&orig_right_weight), reinterpret_cast<void**>(&orig_down_weight),
                     reinterpret_cast<void**>(&orig_up_weight), reinterpret_cast<void**>(&orig_excess_flow),
                     reinterpret_cast<void**>(&new_left_weight), reinterpret_cast<void**>(&new_right_weight),
                     reinterpret_cast<void**>(&new_down_weight), reinterpret_cast<void**>(&new_up_weight),
                     reinterpret_cast<void**>(&new_excess_flow), reinterpret_cast<void**>(&d_relabel_mask),
                     reinterpret_cast<void**>(&d_graph_heightr), reinterpret_cast<void**>(&d_graph_heightw),
                     reinterpret_cast<void**>(&d_pixel_mask),   reinterpret_cast<void**>(&d_over),
                     reinterpret_cast<void**>(&d_counter),      reinterpret_cast<void**>(&d_finish),
                     reinterpret_cast<void**>(&d_relabel),      reinterpret_cast<void**>(&d_block_num),
                     reinterpret_cast<void**>(&d_frontier_),    reinterpret_cast<void**>(&d_next_frontier_),
                     reinterpret_cast<void**>(&d_stats_),       reinterpret_cast<void**>(&d_free_rows_)};
  for (void** p : device) {
    deviceFree(*p);
    *p = nullptr;
  }
  labels_scratch_.release();
  allocated_ = false;
  // Cleared together with the seam buffers it goes with.
  seamKnown_ = false;
}

void CudaGCGraph::setSeamHold(int weight, int reach) {
  if (weight < 0 || weight > kMaxSeamHold)
    throw std::invalid_argument("CudaGCGraph::setSeamHold expects a weight from 0 to 1000000.");
  seamHold_ = weight;
  // Any negative reach is stored as -1.
  holdReach_ = reach < 0 ? -1 : reach;
}

// Same copies on the null stream.
void CudaGCGraph::updateEdgeCapacities() { updateEdgeCapacities(cuda::Stream::Null()); }

void CudaGCGraph::updateEdgeCapacities(cuda::Stream& stream) {
  // An unallocated graph has no arrays to copy.
  if (!allocated_) return;
  // Whole padded arrays are copied, not only the graph_size real nodes.
  const std::size_t n = std::size_t(size_int);
  const cuda::MemcpyKind d2d = cuda::MemcpyDeviceToDevice;
  // Copies the new_* capacities over the orig_* ones, queued on stream; the working d_* arrays are
  // untouched, and the caller must synchronize the stream before reading orig_* or rewriting
  // new_*.
  cuda::memcpyAsync(orig_excess_flow, new_excess_flow, n, d2d, stream);
  cuda::memcpyAsync(orig_left_weight, new_left_weight, n, d2d, stream);
  cuda::memcpyAsync(orig_right_weight, new_right_weight, n, d2d, stream);
  cuda::memcpyAsync(orig_up_weight, new_up_weight, n, d2d, stream);
  cuda::memcpyAsync(orig_down_weight, new_down_weight, n, d2d, stream);
}

}  // namespace lumaweave
