// pyrDown and pyrUp on the device with OpenCV's 5x5 Gaussian (1 4 6 4 1) and BORDER_REFLECT_101.
// Integer images round as OpenCV does, (sum + 128) >> 8 down and (sum + 32) >> 6 up, so they
// match it exactly; float images sum in OpenCV's scalar order.
#include <opencv2/core.hpp>

#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/warping_kernels.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

using cv::cuda::PtrStepSz;

LW_HOST_DEVICE inline int reflect101(int p, int len) { return borderIndex(p, len, false); }

template <typename E> struct PyrArith {
  typedef int W;
  LW_HOST_DEVICE static E cast(int v, int shift) { return E((v + (1 << (shift - 1))) >> shift); }
};
template <> struct PyrArith<float> {
  typedef float W;
  LW_HOST_DEVICE static float cast(float v, int shift) { return mulRn(v, 1.f / float(1 << shift)); }
};

// s2 * 6 + (s1 + s3) * 4 + s0 + s4
template <typename W> LW_HOST_DEVICE inline W gauss5(W s0, W s1, W s2, W s3, W s4) {
  return addRn(addRn(addRn(mulRn(s2, W(6)), mulRn(addRn(s1, s3), W(4))), s0), s4);
}

// A 32x8 block of destination pixels stages its 67x19 source pixels (reflected at the borders)
// in shared memory, filters them horizontally into 32x19 sums, then vertically: each source
// pixel is read from global memory once per block instead of up to 25 times.
template <typename E, int CN> struct PyrDownKernel {
  typedef typename PyrArith<E>::W W;
  enum { kTileW = 32, kTileH = 8, kInW = 2 * kTileW + 3, kInH = 2 * kTileH + 3 };
  struct Shared {
    W in[kInH][kInW * CN];
    W row[kInH][kTileW * CN];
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
        for (int ch = 0; ch < CN; ++ch) sh.in[r][c * CN + ch] = W(s[ch]);
      }
    } else if (phase == 1) {
      for (int i = id; i < kInH * kTileW; i += n) {
        const int r = i / kTileW, c = i % kTileW;
        const W* s = &sh.in[r][2 * c * CN];
        for (int ch = 0; ch < CN; ++ch)
          sh.row[r][c * CN + ch] = gauss5(s[ch], s[CN + ch], s[2 * CN + ch], s[3 * CN + ch], s[4 * CN + ch]);
      }
    } else {
      const int tx = int(t.thread.x), ty = int(t.thread.y);
      const int x = x0 + tx, y = y0 + ty;
      if (x >= dst.cols || y >= dst.rows) return;
      E* d = dst.ptr(y) + x * CN;
      for (int ch = 0; ch < CN; ++ch) {
        const int k = tx * CN + ch;
        d[ch] = PyrArith<E>::cast(
            gauss5(sh.row[2 * ty][k], sh.row[2 * ty + 1][k], sh.row[2 * ty + 2][k], sh.row[2 * ty + 3][k], sh.row[2 * ty + 4][k]),
            8);
      }
    }
  }
};

// One thread per destination pixel: it reads at most 3x3 source pixels, which the cache serves.
// The kernel is the 5-tap Gaussian over the source with zeros between its pixels, reflected at
// the borders of the doubled image; written out per case in OpenCV's order of operations.
template <typename E, int CN> struct PyrUpKernel {
  typedef typename PyrArith<E>::W W;
  PtrStepSz<E> src;
  mutable PtrStepSz<E> dst;

  LW_HOST_DEVICE W horizontal(const E* s, int x) const {
    const int i = x >> 1, w = src.cols;
    if (w == 1) return mulRn(W(s[0]), W(8));
    if ((x & 1) == 0) {
      if (i == 0) return addRn(mulRn(W(s[0]), W(6)), mulRn(W(s[CN]), W(2)));
      if (i == w - 1) return addRn(W(s[(i - 1) * CN]), mulRn(W(s[i * CN]), W(7)));
      return addRn(addRn(W(s[(i - 1) * CN]), mulRn(W(s[i * CN]), W(6))), W(s[(i + 1) * CN]));
    }
    if (i == w - 1) return mulRn(W(s[i * CN]), W(8));
    return mulRn(addRn(W(s[i * CN]), W(s[(i + 1) * CN])), W(4));
  }
  // Source row of the (zero-interleaved) row 2k, reflected in the doubled image.
  LW_HOST_DEVICE const E* row(int k, int ch) const { return src.ptr(reflect101(2 * k, 2 * src.rows) / 2) + ch; }

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    const int j = y >> 1;
    E* d = dst.ptr(y) + x * CN;
    for (int ch = 0; ch < CN; ++ch) {
      const W h1 = horizontal(row(j, ch), x), h2 = horizontal(row(j + 1, ch), x);
      if (y & 1) {
        d[ch] = PyrArith<E>::cast(mulRn(addRn(h1, h2), W(4)), 6);
      } else {
        const W h0 = horizontal(row(j - 1, ch), x);
        d[ch] = PyrArith<E>::cast(addRn(addRn(h0, mulRn(h1, W(6))), h2), 6);
      }
    }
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
