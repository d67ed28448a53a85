// Accumulation and normalisation of the multi-band blender, one kernel source for the GPU and
// the CPU launcher. Images are three interleaved shorts per pixel; one thread per pixel, each
// thread reads and writes only its own pixel, so thread and block order do not matter.
#include <cstddef>

#include <opencv2/core/cuda_types.hpp>

#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "blend/multiband_pixel.cuh"
#include "lumaweave/fast_blenders.hpp"

namespace cv {
namespace cuda {
namespace device {
namespace blend {

namespace {

const dim3 kBlock(16, 16);

}  // namespace

// Each kernel loads a pixel into registers, works on them and stores once. A pixel without
// weight adds nothing (and holds nothing to normalise), so it is left alone: on the CPU that
// skips the padding and the parts of each image the other one covers.
template <typename T> LW_HOST_DEVICE inline void addSrcWeightAt(const PtrStep<short>& src, const PtrStep<T>& src_weight,
                                                               PtrStep<short>& dst, PtrStep<T>& dst_weight, int x,
                                                               int y) {
  const T w = src_weight.ptr(y)[x];
  if (w == T(0)) return;
  Px d = load(dst.ptr(y) + 3 * x);
  accumulate(d, dst_weight.ptr(y)[x], load(src.ptr(y) + 3 * x), w);
  store(dst.ptr(y) + 3 * x, d);
}

template <typename T> LW_HOST_DEVICE inline void normalizeAt(const PtrStep<T>& weight, PtrStep<short>& src, int x,
                                                            int y) {
  const T w = weight.ptr(y)[x];
  if (keeps(w)) return;
  Px p = load(src.ptr(y) + 3 * x);
  normalize(p, w);
  store(src.ptr(y) + 3 * x, p);
}

struct addSrcWeightKernel32F {
  PtrStep<short> src;
  PtrStep<float> src_weight;
  mutable PtrStep<short> dst;
  mutable PtrStep<float> dst_weight;
  int rows, cols;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x < cols && y < rows) addSrcWeightAt(src, src_weight, dst, dst_weight, x, y);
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
    if (x < cols && y < rows) addSrcWeightAt(src, src_weight, dst, dst_weight, x, y);
  }
};

struct normalizeUsingWeightKernel32F {
  PtrStep<float> weight;
  mutable PtrStep<short> src;
  int width, height;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x < width && y < height) normalizeAt(weight, src, x, y);
  }
};

struct normalizeUsingWeightKernel16S {
  PtrStep<short> weight;
  mutable PtrStep<short> src;
  int width, height;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x < width && y < height) normalizeAt(weight, src, x, y);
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
