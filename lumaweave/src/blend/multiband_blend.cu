// Accumulation and normalisation of the multi-band blender, one kernel source for the GPU and
// the CPU launcher. Images are three interleaved shorts per pixel; one thread per pixel, each
// thread reads and writes only its own pixel, so thread and block order do not matter.
#include <cstddef>

#include <opencv2/core/cuda_types.hpp>

#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "lumaweave/fast_blenders.hpp"

namespace cv {
namespace cuda {
namespace device {
namespace blend {

namespace {

const dim3 kBlock(16, 16);

LW_HOST_DEVICE inline short saturateShort(int v) {
  return static_cast<short>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Rounded to nearest, not truncated: truncation would take up to one level off every band
// (towards zero), so an image under full weight would not come back unchanged. Branch-free
// (signs of band-pass values are random): clamp, then let the float adder round to an
// integer (halves to even, as lrint) by adding and removing 1.5 * 2^23.
LW_HOST_DEVICE inline short roundShort(float v) {
  float c = v < -32768.f ? -32768.f : v;
  c = c > 32767.f ? 32767.f : c;
  const float magic = 12582912.f;
  const float rounded = lumaweave::cuda::kernels::addRn(lumaweave::cuda::kernels::addRn(c, magic), -magic);
  return static_cast<short>(static_cast<int>(rounded));
}

}  // namespace

// Each kernel loads a pixel into registers, works on them and stores once. A pixel without
// weight adds nothing (and holds nothing to normalise), so it is left alone: on the CPU that
// skips the padding and the parts of each image the other one covers.
struct addSrcWeightKernel32F {
  PtrStep<short> src;
  PtrStep<float> src_weight;
  mutable PtrStep<short> dst;
  mutable PtrStep<float> dst_weight;
  int rows, cols;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= cols || y >= rows) return;
    const float w = src_weight.ptr(y)[x];
    if (w == 0.f) return;
    const short* s = src.ptr(y) + 3 * x;
    short* d = dst.ptr(y) + 3 * x;
    const short s0 = s[0], s1 = s[1], s2 = s[2];
    const int d0 = d[0], d1 = d[1], d2 = d[2];
    float* dw = dst_weight.ptr(y) + x;
    *dw = lumaweave::cuda::kernels::addRn(*dw, w);
    if (w == 1.f) {  // the same sums, without the products
      d[0] = saturateShort(d0 + s0);
      d[1] = saturateShort(d1 + s1);
      d[2] = saturateShort(d2 + s2);
      return;
    }
    d[0] = saturateShort(d0 + roundShort(lumaweave::cuda::kernels::mulRn(float(s0), w)));
    d[1] = saturateShort(d1 + roundShort(lumaweave::cuda::kernels::mulRn(float(s1), w)));
    d[2] = saturateShort(d2 + roundShort(lumaweave::cuda::kernels::mulRn(float(s2), w)));
  }
};

struct addSrcWeightKernel16S {
  PtrStep<short> src;
  PtrStep<short> src_weight;
  mutable PtrStep<short> dst;
  mutable PtrStep<short> dst_weight;
  int rows, cols;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= cols || y >= rows) return;
    const int w = src_weight.ptr(y)[x];
    if (w == 0) return;
    const short* s = src.ptr(y) + 3 * x;
    short* d = dst.ptr(y) + 3 * x;
    const int s0 = s[0], s1 = s[1], s2 = s[2];
    const int d0 = d[0], d1 = d[1], d2 = d[2];
    // 8-bit fixed point; the shift floors, as OpenCV's CPU blender does.
    d[0] = saturateShort(d0 + ((s0 * w) >> 8));
    d[1] = saturateShort(d1 + ((s1 * w) >> 8));
    d[2] = saturateShort(d2 + ((s2 * w) >> 8));
    short* dw = dst_weight.ptr(y) + x;
    *dw = saturateShort(*dw + w);
  }
};

struct normalizeUsingWeightKernel32F {
  PtrStep<float> weight;
  mutable PtrStep<short> src;
  int width, height;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= width || y >= height) return;
    const float weight_xy = weight.ptr(y)[x];
    // Nothing to do without weight; under weight 1 (most of each image) the rounded quotient
    // is the value itself, since |p| / (1 + 1e-5) differs from |p| by less than 0.33.
    if (weight_xy == 0.f || weight_xy == 1.f) return;
    const float w = lumaweave::cuda::kernels::addRn(weight_xy, 1e-5f);
    short* p = src.ptr(y) + 3 * x;
    const float p0 = p[0], p1 = p[1], p2 = p[2];
    p[0] = roundShort(p0 / w);
    p[1] = roundShort(p1 / w);
    p[2] = roundShort(p2 / w);
  }
};

struct normalizeUsingWeightKernel16S {
  PtrStep<short> weight;
  mutable PtrStep<short> src;
  int width, height;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= width || y >= height) return;
    const int w = weight.ptr(y)[x];
    short* p = src.ptr(y) + 3 * x;
    // No weight (the padding around the blend area) accumulated nothing: 0, not a division by 0.
    if (w <= 0) {
      p[0] = p[1] = p[2] = 0;
      return;
    }
    if (w == 256) return;  // exactly 1.0
    const int p0 = p[0], p1 = p[1], p2 = p[2];
    p[0] = saturateShort(p0 * 256 / w);
    p[1] = saturateShort(p1 * 256 / w);
    p[2] = saturateShort(p2 * 256 / w);
  }
};

namespace {

inline dim3 gridFor(int cols, int rows) {
  return dim3(unsigned(lumaweave::cuda::divCeil(cols, int(kBlock.x))),
              unsigned(lumaweave::cuda::divCeil(rows, int(kBlock.y))));
}

template <class K> void run(const K& k, int cols, int rows, lumaweave::cuda::Stream& stream, const char* name) {
  if (cols <= 0 || rows <= 0) return;  // an empty grid is a launch error on the device
  lumaweave::cuda::launch(gridFor(cols, rows), kBlock, stream, k, name);
}

}  // namespace

void addSrcWeightGpu32F(PtrStep<short> src, PtrStep<float> src_weight, PtrStep<short> dst, PtrStep<float> dst_weight,
                        cv::Rect& rc, lumaweave::cuda::Stream& stream) {
  run(addSrcWeightKernel32F{src, src_weight, dst, dst_weight, rc.height, rc.width}, rc.width, rc.height, stream,
      "addSrcWeightGpu32F");
}
void addSrcWeightGpu32F(PtrStep<short> src, PtrStep<float> src_weight, PtrStep<short> dst, PtrStep<float> dst_weight,
                        cv::Rect& rc) {
  addSrcWeightGpu32F(src, src_weight, dst, dst_weight, rc, lumaweave::cuda::Stream::Null());
}

void addSrcWeightGpu16S(PtrStep<short> src, PtrStep<short> src_weight, PtrStep<short> dst, PtrStep<short> dst_weight,
                        cv::Rect& rc, lumaweave::cuda::Stream& stream) {
  run(addSrcWeightKernel16S{src, src_weight, dst, dst_weight, rc.height, rc.width}, rc.width, rc.height, stream,
      "addSrcWeightGpu16S");
}
void addSrcWeightGpu16S(PtrStep<short> src, PtrStep<short> src_weight, PtrStep<short> dst, PtrStep<short> dst_weight,
                        cv::Rect& rc) {
  addSrcWeightGpu16S(src, src_weight, dst, dst_weight, rc, lumaweave::cuda::Stream::Null());
}

void normalizeUsingWeightMapGpu32F(PtrStep<float> weight, PtrStep<short> src, const int width, const int height,
                                   lumaweave::cuda::Stream& stream) {
  run(normalizeUsingWeightKernel32F{weight, src, width, height}, width, height, stream,
      "normalizeUsingWeightMapGpu32F");
}
void normalizeUsingWeightMapGpu32F(PtrStep<float> weight, PtrStep<short> src, const int width, const int height) {
  normalizeUsingWeightMapGpu32F(weight, src, width, height, lumaweave::cuda::Stream::Null());
}

void normalizeUsingWeightMapGpu16S(PtrStep<short> weight, PtrStep<short> src, const int width, const int height,
                                   lumaweave::cuda::Stream& stream) {
  run(normalizeUsingWeightKernel16S{weight, src, width, height}, width, height, stream,
      "normalizeUsingWeightMapGpu16S");
}
void normalizeUsingWeightMapGpu16S(PtrStep<short> weight, PtrStep<short> src, const int width, const int height) {
  normalizeUsingWeightMapGpu16S(weight, src, width, height, lumaweave::cuda::Stream::Null());
}

}  // namespace blend
}  // namespace device
}  // namespace cuda
}  // namespace cv
