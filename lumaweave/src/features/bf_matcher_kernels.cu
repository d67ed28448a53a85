// Brute-force k-nearest-neighbour search (k <= 2) under the L2 norm. One thread per query
// keeps its nearest two in registers; the threads of a warp read the same train row at the
// same time, so a GPU broadcasts it instead of fetching it per thread.
#include <cmath>

#include "cuda/launch.cuh"
#include "features/bf_matcher_kernels.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

struct KnnL2Kernel {
  cv::cuda::PtrStepSz<float> query;  // rows: queries, cols: descriptor length
  cv::cuda::PtrStepSz<float> train;
  cv::cuda::PtrStep<unsigned char> mask;
  bool masked;
  int k;
  mutable cv::cuda::PtrStep<int> out;  // row 0: indices, row 1: distance bits; k per query

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int q = t.global_x();
    if (q >= query.rows) return;
    const float* qp = query.ptr(q);
    const int dim = query.cols;
    float best1 = 3.4e38f, best2 = 3.4e38f;
    int idx1 = -1, idx2 = -1;
    for (int i = 0; i < train.rows; ++i) {
      if (masked && !mask(q, i)) continue;
      const float* tp = train.ptr(i);
      // Four partial sums: independent chains the compiler can keep in flight.
      float s0 = 0.f, s1 = 0.f, s2 = 0.f, s3 = 0.f;
      int j = 0;
      for (; j + 3 < dim; j += 4) {
        const float d0 = qp[j] - tp[j], d1 = qp[j + 1] - tp[j + 1], d2 = qp[j + 2] - tp[j + 2],
                    d3 = qp[j + 3] - tp[j + 3];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
      }
      for (; j < dim; ++j) {
        const float d = qp[j] - tp[j];
        s0 += d * d;
      }
      const float dist = (s0 + s1) + (s2 + s3);
      if (dist < best1) {  // strict: on a tie the lower train index stays first
        best2 = best1;
        idx2 = idx1;
        best1 = dist;
        idx1 = i;
      } else if (dist < best2) {
        best2 = dist;
        idx2 = i;
      }
    }
    int* indices = out.ptr(0) + q * k;
    float* distances = reinterpret_cast<float*>(out.ptr(1)) + q * k;
    indices[0] = idx1;
    distances[0] = idx1 >= 0 ? sqrtf(best1) : 0.f;
    if (k > 1) {
      indices[1] = idx2;
      distances[1] = idx2 >= 0 ? sqrtf(best2) : 0.f;
    }
  }
};

}  // namespace

void knnMatchL2(const GpuMat& query, const GpuMat& train, const GpuMat& mask, int k, GpuMat& matches,
                Stream& stream) {
  KnnL2Kernel kernel{query, train, cv::cuda::PtrStep<unsigned char>(mask.data, mask.step), !mask.empty(), k,
                     matches};
  const int block = 64;
  launch(dim3(unsigned(divCeil(query.rows, block))), dim3(block), stream, kernel, "knnMatchL2");
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
