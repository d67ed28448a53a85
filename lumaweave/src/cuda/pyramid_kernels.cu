// pyrDown and pyrUp on the device; the per-pixel arithmetic is in cuda/pyramid.cuh, so integer
// images match OpenCV exactly and float images sum in its scalar order.
#include <opencv2/core.hpp>

#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/pyramid.cuh"
#include "cuda/warping_kernels.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

using cv::cuda::PtrStepSz;

// A 32x8 block of destination pixels stages its 67x19 source pixels (reflected at the borders)
// in shared memory, filters them horizontally into 32x19 sums, then vertically: each source
// pixel is read from global memory once per block instead of up to 25 times.
// The staged pixels keep their element type (a short tile is half the size of an int one, which
// doubles the blocks an SM holds) and are split by channel and by even and odd column: the
// horizontal pass then reads consecutive elements across a warp, free of bank conflicts for
// every channel count, where an interleaved tile read at a stride of 2 * CN words.
template <typename E, int CN> struct PyrDownKernel {
  typedef typename PyrArith<E>::W W;
  enum { kTileW = 32, kTileH = 8, kInW = 2 * kTileW + 3, kInH = 2 * kTileH + 3, kHalfW = (kInW + 1) / 2 };
  struct Shared {
    E in[CN][kInH][2][kHalfW];  // [channel][row][column parity][column / 2]
    W row[CN][kInH][kTileW];
  };
  static constexpr int kPhases = 3;

  PtrStepSz<E> src;
  mutable PtrStepSz<E> dst;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int x0 = int(t.block.x) * kTileW, y0 = int(t.block.y) * kTileH;
    const int id = t.local_id(), n = t.block_threads();
    if (phase == 0) {
      for (int i = id; i < kInH * kInW; i += n) {
        const int r = i / kInW, c = i % kInW;
        const E* s = src.ptr(reflect101(2 * y0 - 2 + r, src.rows)) + reflect101(2 * x0 - 2 + c, src.cols) * CN;
        for (int ch = 0; ch < CN; ++ch) sh.in[ch][r][c & 1][c >> 1] = s[ch];
      }
    } else if (phase == 1) {
      for (int i = id; i < kInH * kTileW; i += n) {
        const int r = i / kTileW, c = i % kTileW;
        for (int ch = 0; ch < CN; ++ch) {
          const E* even = sh.in[ch][r][0];
          const E* odd = sh.in[ch][r][1];
          sh.row[ch][r][c] = gauss5(W(even[c]), W(odd[c]), W(even[c + 1]), W(odd[c + 1]), W(even[c + 2]));
        }
      }
    } else {
      const int tx = int(t.thread.x), ty = int(t.thread.y);
      const int x = x0 + tx, y = y0 + ty;
      if (x >= dst.cols || y >= dst.rows) return;
      E* d = dst.ptr(y) + x * CN;
      for (int ch = 0; ch < CN; ++ch) {
        const W(*rows)[kTileW] = sh.row[ch];
        d[ch] = PyrArith<E>::cast(
            gauss5(rows[2 * ty][tx], rows[2 * ty + 1][tx], rows[2 * ty + 2][tx], rows[2 * ty + 3][tx], rows[2 * ty + 4][tx]),
            8);
      }
    }
  }
};

// One thread per destination pixel: it reads at most 3x3 source pixels, which the cache serves.
template <typename E, int CN> struct PyrUpKernel {
  PtrStepSz<E> src;
  mutable PtrStepSz<E> dst;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    E* d = dst.ptr(y) + x * CN;
    for (int ch = 0; ch < CN; ++ch) d[ch] = PyrUpAt<E, CN>::at(src, x, y, ch);
  }
};

template <typename E, int CN> void pyrDownAs(const GpuMat& src, GpuMat& dst, Stream& stream) {
  typedef PyrDownKernel<E, CN> K;
  const dim3 grid(unsigned(divCeil(dst.cols, K::kTileW)), unsigned(divCeil(dst.rows, K::kTileH)));
  launchPhased(grid, dim3(K::kTileW, K::kTileH), stream, K{view<E>(src), view<E>(dst)}, "pyrDown");
}

template <typename E, int CN> void pyrUpAs(const GpuMat& src, GpuMat& dst, Stream& stream) {
  const dim3 grid(unsigned(divCeil(dst.cols, 32)), unsigned(divCeil(dst.rows, 8)));
  launch(grid, dim3(32, 8), stream, PyrUpKernel<E, CN>{view<E>(src), view<E>(dst)}, "pyrUp");
}

typedef void (*PyrFn)(const GpuMat&, GpuMat&, Stream&);

PyrFn pick(int type, PyrFn d8u1, PyrFn d8u3, PyrFn d8u4, PyrFn d16s1, PyrFn d16s3, PyrFn d16s4, PyrFn d32f1,
           PyrFn d32f3, PyrFn d32f4) {
  switch (type) {
    case CV_8UC1: return d8u1;
    case CV_8UC3: return d8u3;
    case CV_8UC4: return d8u4;
    case CV_16SC1: return d16s1;
    case CV_16SC3: return d16s3;
    case CV_16SC4: return d16s4;
    case CV_32FC1: return d32f1;
    case CV_32FC3: return d32f3;
    case CV_32FC4: return d32f4;
    default: CV_Error(cv::Error::StsUnsupportedFormat, "pyramid: type must be 8U, 16S or 32F with 1, 3 or 4 channels");
  }
}

}  // namespace

void pyrDown(const GpuMat& src, GpuMat& dst, Stream& stream) {
  pick(src.type(), pyrDownAs<unsigned char, 1>, pyrDownAs<unsigned char, 3>, pyrDownAs<unsigned char, 4>,
       pyrDownAs<short, 1>, pyrDownAs<short, 3>, pyrDownAs<short, 4>, pyrDownAs<float, 1>, pyrDownAs<float, 3>,
       pyrDownAs<float, 4>)(src, dst, stream);
}

void pyrUp(const GpuMat& src, GpuMat& dst, Stream& stream) {
  pick(src.type(), pyrUpAs<unsigned char, 1>, pyrUpAs<unsigned char, 3>, pyrUpAs<unsigned char, 4>,
       pyrUpAs<short, 1>, pyrUpAs<short, 3>, pyrUpAs<short, 4>, pyrUpAs<float, 1>, pyrUpAs<float, 3>,
       pyrUpAs<float, 4>)(src, dst, stream);
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
