// The Gaussian pyramid's per-pixel arithmetic, shared by pyrDown/pyrUp and by kernels that fold an
// upsampling into other work (the multi-band blender): the same expressions give the same bytes.
// OpenCV's 5x5 kernel (1 4 6 4 1) and BORDER_REFLECT_101; integers round as OpenCV does,
// (sum + 128) >> 8 down and (sum + 32) >> 6 up; floats sum in OpenCV's scalar order. C++14.
#pragma once

#include "cuda/kernel_support.cuh"

namespace lumaweave {
namespace cuda {
namespace kernels {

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

// pyrUp of src at destination pixel (x, y), channel ch, x < 2 * src.cols and y < 2 * src.rows.
// The kernel is the 5-tap Gaussian over the source with zeros between its pixels, reflected at
// the borders of the doubled image; written out per case in OpenCV's order of operations, so it
// reads at most 3x3 source pixels.
template <typename E, int CN> struct PyrUpAt {
  typedef typename PyrArith<E>::W W;

  LW_HOST_DEVICE static W horizontal(const E* s, int x, int w) {
    const int i = x >> 1;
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
  LW_HOST_DEVICE static const E* row(const cv::cuda::PtrStepSz<E>& src, int k, int ch) {
    return src.ptr(reflect101(2 * k, 2 * src.rows) / 2) + ch;
  }
  LW_HOST_DEVICE static E at(const cv::cuda::PtrStepSz<E>& src, int x, int y, int ch) {
    const int j = y >> 1;
    const W h1 = horizontal(row(src, j, ch), x, src.cols), h2 = horizontal(row(src, j + 1, ch), x, src.cols);
    if (y & 1) return PyrArith<E>::cast(mulRn(addRn(h1, h2), W(4)), 6);
    const W h0 = horizontal(row(src, j - 1, ch), x, src.cols);
    return PyrArith<E>::cast(addRn(addRn(h0, mulRn(h1, W(6))), h2), 6);
  }
};

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
