// Per-element arithmetic, comparison and channel kernels. One thread per element of a row
// flattened over its channels, so a warp reads one contiguous run of a row.
#include <cmath>

#include <opencv2/core.hpp>

#include "cuda/arithm_kernels.hpp"
#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/pixel.cuh"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

using cv::cuda::PtrStep;
using cv::cuda::PtrStepSz;

template <typename T> PtrStep<T> rows(const GpuMat& m) { return PtrStep<T>(reinterpret_cast<T*>(m.data), m.step); }

// ------------------------------------------------------------------------------ conversions
template <typename D> struct IntRange;
template <> struct IntRange<unsigned char> { static constexpr int lo = 0, hi = 255; };
template <> struct IntRange<short> { static constexpr int lo = -32768, hi = 32767; };

template <typename D> LW_HOST_DEVICE inline D clampInt(int v) {
  return D(v < IntRange<D>::lo ? IntRange<D>::lo : (v > IntRange<D>::hi ? IntRange<D>::hi : v));
}
template <> LW_HOST_DEVICE inline int clampInt<int>(int v) { return v; }

// Work value -> destination element, saturating and rounding half to even as OpenCV.
template <typename D> LW_HOST_DEVICE inline D store(int v) { return clampInt<D>(v); }
template <typename D> LW_HOST_DEVICE inline D store(float v) { return pixel::saturate<D>(v); }
template <typename D> LW_HOST_DEVICE inline D store(double v) { return pixel::saturate<D>(v); }

// Integer arithmetic when no float is involved (CV_32S wraps like OpenCV's), float otherwise.
template <typename S, typename D> struct AddWork { typedef int type; };
template <typename D> struct AddWork<float, D> { typedef float type; };
template <typename S> struct AddWork<S, float> { typedef float type; };
template <> struct AddWork<float, float> { typedef float type; };
// Products: float, double for CV_32S sources whose products float cannot hold.
template <typename S> struct MulWork { typedef float type; };
template <> struct MulWork<int> { typedef double type; };

template <typename W> struct AddOp {
  typedef W Work;
  LW_HOST_DEVICE static W apply(W a, W b, W) { return a + b; }
};
template <> struct AddOp<int> {
  typedef int Work;
  LW_HOST_DEVICE static int apply(int a, int b, int) { return int(unsigned(a) + unsigned(b)); }
};
template <typename W> struct SubOp {
  typedef W Work;
  LW_HOST_DEVICE static W apply(W a, W b, W) { return a - b; }
};
template <> struct SubOp<int> {
  typedef int Work;
  LW_HOST_DEVICE static int apply(int a, int b, int) { return int(unsigned(a) - unsigned(b)); }
};
template <typename W> struct AbsDiffOp {
  typedef W Work;
  LW_HOST_DEVICE static W apply(W a, W b, W) { return a > b ? a - b : b - a; }
};
template <> struct AbsDiffOp<int> {
  typedef int Work;
  LW_HOST_DEVICE static int apply(int a, int b, int) {
    return int(a > b ? unsigned(a) - unsigned(b) : unsigned(b) - unsigned(a));
  }
};
// (scale * a) * b: the order OpenCV's CPU multiply uses, so the roundings agree.
template <typename W> struct MulOp {
  typedef W Work;
  LW_HOST_DEVICE static W apply(W a, W b, W scale) { return scale * a * b; }
};

// ------------------------------------------------------------------------------ element-wise
template <typename S, typename D, class Op> struct BinaryKernel {
  typedef typename Op::Work W;
  PtrStepSz<S> a;
  PtrStep<S> b;
  mutable PtrStep<D> dst;
  PtrStep<unsigned char> mask;
  bool masked;
  int cn;
  W scale;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= a.cols || y >= a.rows) return;
    if (masked && !mask(y, x / cn)) return;
    dst.ptr(y)[x] = store<D>(Op::apply(W(a.ptr(y)[x]), W(b.ptr(y)[x]), scale));
  }
};

template <typename S, typename D, class Op> struct ScalarKernel {
  typedef typename Op::Work W;
  PtrStepSz<S> a;
  mutable PtrStep<D> dst;
  PtrStep<unsigned char> mask;
  bool masked;
  int cn;
  W scale;
  W value[4];

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= a.cols || y >= a.rows) return;
    if (masked && !mask(y, x / cn)) return;
    dst.ptr(y)[x] = store<D>(Op::apply(W(a.ptr(y)[x]), channelValue(x % cn), scale));
  }
  // Constant indices only: value[c] with a run-time c would put the functor in local memory.
  LW_HOST_DEVICE W channelValue(int c) const {
    return c == 0 ? value[0] : (c == 1 ? value[1] : (c == 2 ? value[2] : value[3]));
  }
};

PtrStep<unsigned char> maskView(const GpuMat* mask) {
  return mask ? PtrStep<unsigned char>(mask->data, mask->step) : PtrStep<unsigned char>();
}

template <typename S, typename D, class Op> void runBinary(const GpuMat& a, const GpuMat& b, GpuMat& dst,
                                                           const GpuMat* mask, double scale, Stream& stream) {
  typedef typename Op::Work W;
  const BinaryKernel<S, D, Op> k{elements<S>(a), rows<S>(b), rows<D>(dst), maskView(mask), mask != nullptr,
                                 a.channels(), W(scale)};
  launch(pixelGrid(k.a.cols, k.a.rows), kPixelBlock, stream, k, "elementwise");
}

// Integral work rounds the scalar first (saturating to int), as OpenCV does.
template <typename W> W scalarWork(double v) { return W(v); }
template <> int scalarWork<int>(double v) { return pixel::saturate<int>(v); }

template <typename S, typename D, class Op> void runScalar(const GpuMat& a, cv::Scalar s, GpuMat& dst,
                                                           const GpuMat* mask, double scale, Stream& stream) {
  typedef typename Op::Work W;
  ScalarKernel<S, D, Op> k{elements<S>(a), rows<D>(dst), maskView(mask), mask != nullptr, a.channels(), W(scale), {}};
  for (int c = 0; c < 4; ++c) k.value[c] = scalarWork<W>(s[c]);
  launch(pixelGrid(k.a.cols, k.a.rows), kPixelBlock, stream, k, "elementwiseScalar");
}

template <typename S, typename D> void elementwiseAs(ElementOp op, const GpuMat& a, const GpuMat* b, cv::Scalar s,
                                                      GpuMat& dst, const GpuMat* mask, double scale, Stream& stream) {
  typedef typename AddWork<S, D>::type AW;
  typedef typename MulWork<S>::type MW;
  switch (op) {
    case ElementOp::Add:
      return b ? runBinary<S, D, AddOp<AW>>(a, *b, dst, mask, scale, stream)
               : runScalar<S, D, AddOp<AW>>(a, s, dst, mask, scale, stream);
    case ElementOp::Subtract:
      return b ? runBinary<S, D, SubOp<AW>>(a, *b, dst, mask, scale, stream)
               : runScalar<S, D, SubOp<AW>>(a, s, dst, mask, scale, stream);
    case ElementOp::Multiply:
      return b ? runBinary<S, D, MulOp<MW>>(a, *b, dst, mask, scale, stream)
               : runScalar<S, D, MulOp<MW>>(a, s, dst, mask, scale, stream);
    case ElementOp::AbsDiff:
      CV_Assert(b != nullptr);
      return runBinary<S, D, AbsDiffOp<AW>>(a, *b, dst, mask, scale, stream);
  }
}

template <typename S> void elementwiseFrom(ElementOp op, const GpuMat& a, const GpuMat* b, cv::Scalar s, GpuMat& dst,
                                           const GpuMat* mask, double scale, Stream& stream) {
  switch (dst.depth()) {
    case CV_8U: return elementwiseAs<S, unsigned char>(op, a, b, s, dst, mask, scale, stream);
    case CV_16S: return elementwiseAs<S, short>(op, a, b, s, dst, mask, scale, stream);
    case CV_32S: return elementwiseAs<S, int>(op, a, b, s, dst, mask, scale, stream);
    case CV_32F: return elementwiseAs<S, float>(op, a, b, s, dst, mask, scale, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "arithm: unsupported destination depth");
  }
}

void elementwiseAny(ElementOp op, const GpuMat& a, const GpuMat* b, cv::Scalar s, GpuMat& dst, const GpuMat* mask,
                    double scale, Stream& stream) {
  switch (a.depth()) {
    case CV_8U: return elementwiseFrom<unsigned char>(op, a, b, s, dst, mask, scale, stream);
    case CV_16S: return elementwiseFrom<short>(op, a, b, s, dst, mask, scale, stream);
    case CV_32S: return elementwiseFrom<int>(op, a, b, s, dst, mask, scale, stream);
    case CV_32F: return elementwiseFrom<float>(op, a, b, s, dst, mask, scale, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "arithm: unsupported source depth");
  }
}

// ------------------------------------------------------------------------------ compare
template <typename T> LW_HOST_DEVICE inline bool holds(int op, T a, T b) {
  switch (op) {
    case cv::CMP_EQ: return a == b;
    case cv::CMP_GT: return a > b;
    case cv::CMP_GE: return a >= b;
    case cv::CMP_LT: return a < b;
    case cv::CMP_LE: return a <= b;
    default: return a != b;
  }
}

template <typename S> struct CompareKernel {
  PtrStepSz<S> a;
  PtrStep<S> b;
  mutable PtrStep<unsigned char> dst;
  int op;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= a.cols || y >= a.rows) return;
    dst.ptr(y)[x] = holds(op, a.ptr(y)[x], b.ptr(y)[x]) ? 255 : 0;
  }
};

// T: long long for integer sources (the threshold may lie outside their range), float for float.
template <typename S, typename T> struct CompareScalarKernel {
  PtrStepSz<S> a;
  mutable PtrStep<unsigned char> dst;
  int op;
  T value;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= a.cols || y >= a.rows) return;
    dst.ptr(y)[x] = holds(op, T(a.ptr(y)[x]), value) ? 255 : 0;
  }
};

template <typename S> void compareAs(const GpuMat& a, const GpuMat& b, GpuMat& dst, int op, Stream& stream) {
  const CompareKernel<S> k{elements<S>(a), rows<S>(b), rows<unsigned char>(dst), op};
  launch(pixelGrid(k.a.cols, k.a.rows), kPixelBlock, stream, k, "compare");
}

// An integer compared with a real number is an integer compared with a rounded one; EQ and NE
// with a fraction compare with a value no element can hold.
void integerThreshold(double v, int op, long long& thr) {
  const double kOutside = 1099511627776.0;  // 2^40, beyond every 32-bit value
  if (std::isnan(v)) {
    thr = (long long)(kOutside * 2);  // nothing equals NaN; an order with NaN never holds
    return;
  }
  v = v < -kOutside ? -kOutside : (v > kOutside ? kOutside : v);
  switch (op) {
    case cv::CMP_GT:
    case cv::CMP_LE: thr = (long long)std::floor(v); return;
    case cv::CMP_GE:
    case cv::CMP_LT: thr = (long long)std::ceil(v); return;
    default: thr = v == std::floor(v) ? (long long)v : (long long)(kOutside * 2); return;
  }
}

template <typename S> void compareScalarAs(const GpuMat& a, double v, GpuMat& dst, int op, Stream& stream) {
  long long thr = 0;
  integerThreshold(v, op, thr);
  if (std::isnan(v) && op != cv::CMP_NE) op = cv::CMP_EQ;
  const CompareScalarKernel<S, long long> k{elements<S>(a), rows<unsigned char>(dst), op, thr};
  launch(pixelGrid(k.a.cols, k.a.rows), kPixelBlock, stream, k, "compareScalar");
}

template <> void compareScalarAs<float>(const GpuMat& a, double v, GpuMat& dst, int op, Stream& stream) {
  const CompareScalarKernel<float, float> k{elements<float>(a), rows<unsigned char>(dst), op, float(v)};
  launch(pixelGrid(k.a.cols, k.a.rows), kPixelBlock, stream, k, "compareScalar");
}

// ------------------------------------------------------------------------------ split / merge
// T: an unsigned type of the element size; the channels move as raw bits.
template <typename T, int CN> struct SplitKernel {
  PtrStepSz<T> src;  // cols = pixels
  mutable PtrStep<T> planes[4];

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= src.cols || y >= src.rows) return;
    const T* s = src.ptr(y) + x * CN;
    for (int c = 0; c < CN; ++c) planes[c].ptr(y)[x] = s[c];
  }
};

template <typename T, int CN> struct MergeKernel {
  PtrStep<T> planes[4];
  mutable PtrStepSz<T> dst;  // cols = pixels

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    T* d = dst.ptr(y) + x * CN;
    for (int c = 0; c < CN; ++c) d[c] = planes[c].ptr(y)[x];
  }
};

template <typename T, int CN> void splitAs(const GpuMat& src, GpuMat* planes, Stream& stream) {
  SplitKernel<T, CN> k{PtrStepSz<T>(src.rows, src.cols, reinterpret_cast<T*>(src.data), src.step), {}};
  for (int c = 0; c < CN; ++c) k.planes[c] = rows<T>(planes[c]);
  launch(pixelGrid(src.cols, src.rows), kPixelBlock, stream, k, "split");
}

template <typename T, int CN> void mergeAs(const GpuMat* planes, GpuMat& dst, Stream& stream) {
  MergeKernel<T, CN> k{{}, PtrStepSz<T>(dst.rows, dst.cols, reinterpret_cast<T*>(dst.data), dst.step)};
  for (int c = 0; c < CN; ++c) k.planes[c] = rows<T>(planes[c]);
  launch(pixelGrid(dst.cols, dst.rows), kPixelBlock, stream, k, "merge");
}

template <typename T> void splitBits(const GpuMat& src, GpuMat* planes, Stream& stream) {
  switch (src.channels()) {
    case 1: return splitAs<T, 1>(src, planes, stream);
    case 2: return splitAs<T, 2>(src, planes, stream);
    case 3: return splitAs<T, 3>(src, planes, stream);
    case 4: return splitAs<T, 4>(src, planes, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "split: 1 to 4 channels");
  }
}

template <typename T> void mergeBits(const GpuMat* planes, int count, GpuMat& dst, Stream& stream) {
  switch (count) {
    case 1: return mergeAs<T, 1>(planes, dst, stream);
    case 2: return mergeAs<T, 2>(planes, dst, stream);
    case 3: return mergeAs<T, 3>(planes, dst, stream);
    case 4: return mergeAs<T, 4>(planes, dst, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "merge: 1 to 4 planes");
  }
}

}  // namespace

void elementwise(ElementOp op, const GpuMat& a, const GpuMat& b, GpuMat& dst, const GpuMat* mask, double scale,
                 Stream& stream) {
  elementwiseAny(op, a, &b, cv::Scalar(), dst, mask, scale, stream);
}

void elementwiseScalar(ElementOp op, const GpuMat& a, cv::Scalar b, GpuMat& dst, const GpuMat* mask, double scale,
                       Stream& stream) {
  elementwiseAny(op, a, nullptr, b, dst, mask, scale, stream);
}

void compare(const GpuMat& a, const GpuMat& b, GpuMat& dst, int cmpop, Stream& stream) {
  switch (a.depth()) {
    case CV_8U: return compareAs<unsigned char>(a, b, dst, cmpop, stream);
    case CV_16S: return compareAs<short>(a, b, dst, cmpop, stream);
    case CV_32S: return compareAs<int>(a, b, dst, cmpop, stream);
    case CV_32F: return compareAs<float>(a, b, dst, cmpop, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "compare: unsupported depth");
  }
}

void compareScalar(const GpuMat& a, double b, GpuMat& dst, int cmpop, Stream& stream) {
  switch (a.depth()) {
    case CV_8U: return compareScalarAs<unsigned char>(a, b, dst, cmpop, stream);
    case CV_16S: return compareScalarAs<short>(a, b, dst, cmpop, stream);
    case CV_32S: return compareScalarAs<int>(a, b, dst, cmpop, stream);
    case CV_32F: return compareScalarAs<float>(a, b, dst, cmpop, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "compare: unsupported depth");
  }
}

void split(const GpuMat& src, GpuMat* planes, Stream& stream) {
  switch (src.elemSize1()) {
    case 1: return splitBits<unsigned char>(src, planes, stream);
    case 2: return splitBits<unsigned short>(src, planes, stream);
    case 4: return splitBits<unsigned int>(src, planes, stream);
    case 8: return splitBits<unsigned long long>(src, planes, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "split: unsupported depth");
  }
}

void merge(const GpuMat* planes, int count, GpuMat& dst, Stream& stream) {
  switch (dst.elemSize1()) {
    case 1: return mergeBits<unsigned char>(planes, count, dst, stream);
    case 2: return mergeBits<unsigned short>(planes, count, dst, stream);
    case 4: return mergeBits<unsigned int>(planes, count, dst, stream);
    case 8: return mergeBits<unsigned long long>(planes, count, dst, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "merge: unsupported depth");
  }
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
