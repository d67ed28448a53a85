// Kernels of the exposure GPU helpers: gain map multiply, intensity, pairwise block statistics.
// C++14, written once for both backends.
#include <cmath>

#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/pixel.cuh"
#include "exposure/compensator_kernels.hpp"

namespace lumaweave {
namespace exposure {

namespace {

using cv::cuda::PtrStep;
using cv::cuda::PtrStepSz;

LW_HOST_DEVICE inline float rootf(float v) {
#ifdef __CUDA_ARCH__
  return ::sqrtf(v);  // correctly rounded, as std::sqrt on the CPU
#else
  return std::sqrt(v);
#endif
}

LW_HOST_DEVICE inline int imin(int a, int b) { return a < b ? a : b; }
LW_HOST_DEVICE inline int imax(int a, int b) { return a > b ? a : b; }

}  // namespace

// One thread per pixel; each channel rounded to nearest (half to even) and saturated, as the
// CPU multiply rounds.
struct kernelMultiply {
  PtrStepSz<uchar3> src;
  PtrStep<float> gain;
  mutable PtrStep<uchar3> dst;

  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= src.cols || y >= src.rows) return;
    const uchar3 p = src(y, x);
    const float g = gain(y, x);
    uchar3 out;
    out.x = cuda::pixel::saturate<unsigned char>(cuda::kernels::mulRn(float(p.x), g));
    out.y = cuda::pixel::saturate<unsigned char>(cuda::kernels::mulRn(float(p.y), g));
    out.z = cuda::pixel::saturate<unsigned char>(cuda::kernels::mulRn(float(p.z), g));
    dst(y, x) = out;
  }
};

// One thread per pixel: the value itself, or the Euclidean length of the three values (an exact
// integer sum of squares, so the root is the CPU's rounded to float).
struct kernelMagnitude {
  PtrStepSz<unsigned char> src;  // rows of cols * cn bytes
  int cols;
  int cn;
  mutable PtrStep<float> dst;

  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= cols || y >= src.rows) return;
    const unsigned char* p = src.ptr(y) + x * cn;
    if (cn == 1) {
      dst(y, x) = float(p[0]);
    } else {
      const int s = int(p[0]) * p[0] + int(p[1]) * p[1] + int(p[2]) * p[2];
      dst(y, x) = rootf(float(s));
    }
  }
};

// Intersection of two blocks given as (x, y, width, height); false when they do not overlap.
LW_HOST_DEVICE inline bool overlapRoi(int4 block, int4 other_block, int4& roi) {
  const int x0 = imax(block.x, other_block.x), y0 = imax(block.y, other_block.y);
  const int x1 = imin(block.x + block.z, other_block.x + other_block.z);
  const int y1 = imin(block.y + block.w, other_block.y + other_block.w);
  if (x0 >= x1 || y0 >= y1) return false;
  roi.x = x0;
  roi.y = y0;
  roi.z = x1 - x0;
  roi.w = y1 - y0;
  return true;
}

// One thread per block pair (i, j), j >= i (the others return): the pair's entries of I, N
// and skip, each written by exactly one thread. Sums in double, counts in int, so neither
// a large block nor a bright one loses anything.
struct kernelBlockOverlapIntensity {
  PtrStep<int> locations;
  const BlockImageView* images;
  const BlockMaskView* masks;
  int num_blocks;
  mutable PtrStep<float> I;
  mutable PtrStep<int> N;
  mutable PtrStep<unsigned char> skip;

  LW_HOST_DEVICE int4 location(int k) const {
    const int* r = locations.ptr(k);
    int4 v;
    v.x = r[0];
    v.y = r[1];
    v.z = r[2];
    v.w = r[3];
    return v;
  }

  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int j = t.global_x(), i = t.global_y();
    if (i >= num_blocks || j >= num_blocks || j < i) return;
    const int4 bi = location(i), bj = location(j);
    int4 roi;
    if (!overlapRoi(bi, bj, roi)) return;
    const BlockImageView im1 = images[i], im2 = images[j];
    const BlockMaskView m1 = masks[i], m2 = masks[j];
    int count = 0;
    double sum1 = 0, sum2 = 0;
    for (int y = 0; y < roi.w; ++y) {
      const int y1 = roi.y - bi.y + y, y2 = roi.y - bj.y + y;
      const float* p1 =
          reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(im1.data) + y1 * im1.step);
      const float* p2 =
          reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(im2.data) + y2 * im2.step);
      const unsigned char* q1 = m1.data + y1 * m1.step;
      const unsigned char* q2 = m2.data + y2 * m2.step;
      const int x1 = roi.x - bi.x, x2 = roi.x - bj.x;
      for (int x = 0; x < roi.z; ++x) {
        if (q1[x1 + x] != 255 || q2[x2 + x] != 255) continue;
        ++count;
        sum1 += p1[x1 + x];
        sum2 += p2[x2 + x];
      }
    }
    const int n = count > 1 ? count : 1;
    N(i, j) = n;
    N(j, i) = n;
    if (count == 0) return;
    I(i, j) = float(sum1 / n);
    I(j, i) = float(sum2 / n);
    if (i != j) {
      skip(i, j) = 0;
      skip(j, i) = 0;
    }
  }
};

void launchMultiply(const cuda::GpuMat& src1, const cuda::GpuMat& src2, cuda::GpuMat& dst, cuda::Stream& stream) {
  const kernelMultiply k{cuda::kernels::view<uchar3>(src1), cuda::kernels::view<float>(src2),
                         cuda::kernels::view<uchar3>(dst)};
  cuda::launch(cuda::kernels::pixelGrid(src1.cols, src1.rows), cuda::kernels::kPixelBlock, stream, k, "kernelMultiply");
}

void launchMagnitude(const cuda::GpuMat& src, cuda::GpuMat& dst, cuda::Stream& stream) {
  const kernelMagnitude k{cuda::kernels::elements<unsigned char>(src), src.cols, src.channels(),
                          cuda::kernels::view<float>(dst)};
  cuda::launch(cuda::kernels::pixelGrid(src.cols, src.rows), cuda::kernels::kPixelBlock, stream, k, "kernelMagnitude");
}

void launchBlockOverlapIntensity(const cuda::GpuMat& block_locations, const BlockImageView* images,
                                 const BlockMaskView* masks, int num_blocks, cuda::GpuMat& I, cuda::GpuMat& N,
                                 cuda::GpuMat& skip, cuda::Stream& stream) {
  const kernelBlockOverlapIntensity k{cuda::kernels::view<int>(block_locations),
                                      images,
                                      masks,
                                      num_blocks,
                                      cuda::kernels::view<float>(I),
                                      cuda::kernels::view<int>(N),
                                      cuda::kernels::view<unsigned char>(skip)};
  const unsigned g = unsigned(cuda::divCeil(num_blocks, 8));
  cuda::launch(dim3(g, g), dim3(8, 8), stream, k, "kernelBlockOverlapIntensity");
}

}  // namespace exposure
}  // namespace lumaweave
