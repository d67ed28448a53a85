// The multi-band blender's fused frame kernels (see multiband_frame.hpp). One thread per pixel;
// each writes only its own pixel, so thread and block order do not matter.
#include <cstddef>

#include <opencv2/core/cuda_types.hpp>

#include "blend/multiband_frame.hpp"
#include "blend/multiband_pixel.cuh"
#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/pyramid.cuh"

namespace cv {
namespace cuda {
namespace device {
namespace blend {

namespace {

namespace lk = lumaweave::cuda::kernels;
typedef lk::PyrUpAt<short, 3> Up;

LW_HOST_DEVICE inline Px upsampled(const PtrStepSz<short>& src, int x, int y) {
  return Px{Up::at(src, x, y, 0), Up::at(src, x, y, 1), Up::at(src, x, y, 2)};
}

template <typename E> struct BorderToShortKernel {
  PtrStepSz<E> src;
  mutable PtrStepSz<short> dst;
  int top, left;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    const E* s = src.ptr(lk::borderIndex(y - top, src.rows, true)) + 3 * lk::borderIndex(x - left, src.cols, true);
    short* d = dst.ptr(y) + 3 * x;
    d[0] = short(s[0]);
    d[1] = short(s[1]);
    d[2] = short(s[2]);
  }
};

template <typename T> struct LevelImage {
  PtrStepSz<short> gauss, gauss_next;  // gauss_next unused on the top level
  PtrStep<T> weight;
  int x0, y0, cols, rows;  // its level in the output level
};

// Adds image m's Laplacian at output pixel (x, y), as addSrcWeight adds the stored level.
template <typename T>
LW_HOST_DEVICE inline void addImage(const LevelImage<T>& m, bool top, int x, int y, Px& d, T& dw) {
  const int ix = x - m.x0, iy = y - m.y0;
  if (unsigned(ix) >= unsigned(m.cols) || unsigned(iy) >= unsigned(m.rows)) return;
  const T w = m.weight.ptr(iy)[ix];
  if (w == T(0)) return;
  Px s = load(m.gauss.ptr(iy) + 3 * ix);
  if (!top) {  // the band: this level less the next one upsampled, saturated as subtract does
    const Px up = upsampled(m.gauss_next, ix, iy);
    s = Px{saturateShort(s.c0 - up.c0), saturateShort(s.c1 - up.c1), saturateShort(s.c2 - up.c2)};
  }
  accumulate(d, dw, s, w);
}

template <typename T, typename Out> struct BlendLevelKernel {
  LevelImage<T> a, b;
  PtrStepSz<short> coarser;  // empty on the top level
  mutable PtrStep<Out> dst;
  int cols, rows;
  LW_HOST_DEVICE void operator()(const lumaweave::cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= cols || y >= rows) return;
    const bool top = coarser.rows == 0;
    Px d = {0, 0, 0};
    T dw = T(0);
    addImage(a, top, x, y, d, dw);
    addImage(b, top, x, y, d, dw);
    normalize(d, dw);
    if (!top) {  // the collapse: add the coarser result upsampled, saturated as add does
      const Px up = upsampled(coarser, x, y);
      d = Px{saturateShort(d.c0 + up.c0), saturateShort(d.c1 + up.c1), saturateShort(d.c2 + up.c2)};
    }
    Out* o = dst.ptr(y) + 3 * x;
    o[0] = saturateOut(d.c0, Out());
    o[1] = saturateOut(d.c1, Out());
    o[2] = saturateOut(d.c2, Out());
  }
  LW_HOST_DEVICE static short saturateOut(short v, short) { return v; }
  LW_HOST_DEVICE static unsigned char saturateOut(short v, unsigned char) {
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
};

template <typename T>
LevelImage<T> levelImage(const LevelSource& s) {
  LevelImage<T> m;
  m.gauss = lk::view<short>(*s.gauss);
  m.gauss_next = s.gauss_next->empty() ? PtrStepSz<short>() : lk::view<short>(*s.gauss_next);
  m.weight = lk::view<T>(*s.weight);
  m.x0 = s.rect.x;
  m.y0 = s.rect.y;
  m.cols = s.rect.width;
  m.rows = s.rect.height;
  return m;
}

template <typename T, typename Out>
void blendLevelAs(const LevelSource& a, const LevelSource& b, const lumaweave::cuda::GpuMat& coarser,
                  lumaweave::cuda::GpuMat& dst, cv::Size size, lumaweave::cuda::Stream& stream) {
  BlendLevelKernel<T, Out> k;
  k.a = levelImage<T>(a);
  k.b = levelImage<T>(b);
  k.coarser = coarser.empty() ? PtrStepSz<short>() : lk::view<short>(coarser);
  k.dst = lk::view<Out>(dst);
  k.cols = size.width;
  k.rows = size.height;
  lumaweave::cuda::launch(lk::pixelGrid(size.width, size.height), lk::kPixelBlock, stream, k, "blendLevel");
}

}  // namespace

void borderToShort(const lumaweave::cuda::GpuMat& src, lumaweave::cuda::GpuMat& dst, int top, int left,
                   lumaweave::cuda::Stream& stream) {
  CV_Assert(src.type() == CV_8UC3 || src.type() == CV_16SC3);
  CV_Assert(dst.type() == CV_16SC3 && top >= 0 && left >= 0);
  CV_Assert(src.cols + left <= dst.cols && src.rows + top <= dst.rows);
  const dim3 grid = lk::pixelGrid(dst.cols, dst.rows);
  if (src.type() == CV_8UC3)
    lumaweave::cuda::launch(grid, lk::kPixelBlock, stream,
                            BorderToShortKernel<unsigned char>{lk::view<unsigned char>(src), lk::view<short>(dst), top, left},
                            "borderToShort");
  else
    lumaweave::cuda::launch(grid, lk::kPixelBlock, stream,
                            BorderToShortKernel<short>{lk::view<short>(src), lk::view<short>(dst), top, left},
                            "borderToShort");
}

void blendLevel(const LevelSource& a, const LevelSource& b, const lumaweave::cuda::GpuMat& coarser,
                lumaweave::cuda::GpuMat& dst, cv::Size size, lumaweave::cuda::Stream& stream) {
  const int wt = a.weight->type();
  CV_Assert((wt == CV_32F || wt == CV_16S) && b.weight->type() == wt);
  CV_Assert(dst.type() == CV_16SC3 || dst.type() == CV_8UC3);
  CV_Assert(size.width <= dst.cols && size.height <= dst.rows);
  if (size.width <= 0 || size.height <= 0) return;  // an empty grid is a launch error on the device
  const bool to8u = dst.type() == CV_8UC3;
  if (wt == CV_32F) {
    if (to8u) blendLevelAs<float, unsigned char>(a, b, coarser, dst, size, stream);
    else blendLevelAs<float, short>(a, b, coarser, dst, size, stream);
  } else {
    if (to8u) blendLevelAs<short, unsigned char>(a, b, coarser, dst, size, stream);
    else blendLevelAs<short, short>(a, b, coarser, dst, size, stream);
  }
}

}  // namespace blend
}  // namespace device
}  // namespace cuda
}  // namespace cv
