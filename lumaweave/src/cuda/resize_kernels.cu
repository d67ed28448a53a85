// resize on the device: one thread per destination pixel. The arithmetic follows OpenCV's CPU
// resize step for step (its coefficient rounding, fixed-point formats and summation order), so
// the integer types give OpenCV's values exactly.
#include <cfloat>
#include <cmath>
#include <deque>

#include <opencv2/imgproc.hpp>

#include "cuda/kernel_support.cuh"
#include "cuda/launch.cuh"
#include "cuda/linear_taps.hpp"
#include "cuda/pixel.cuh"
#include "cuda/warping_kernels.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

using cv::cuda::PtrStepSz;

// Source positions are worked out on the host, in double as OpenCV's CPU resize works them out,
// into per-column and per-row tables: the kernels do no double arithmetic (a Jetson runs it at
// 1/32 of the float rate) and give OpenCV's pixels.
inline int floorInt(double v) { return int(std::floor(v)); }
inline int ceilInt(double v) { return int(std::ceil(v)); }
inline int floorInt(float v) { return int(std::floor(v)); }
LW_HOST_DEVICE inline int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline double minD(double a, double b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------- nearest
template <typename E, int CN> struct ResizeNearestKernel {
  PtrStepSz<E> src;
  mutable PtrStepSz<E> dst;
  const int* xs;  // source column and row of each destination column and row
  const int* ys;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    const E* s = src.ptr(ys[y]) + xs[x] * CN;
    E* d = dst.ptr(y) + x * CN;
    for (int c = 0; c < CN; ++c) d[c] = s[c];
  }
};

// ---------------------------------------------------------------------------- linear
// 8U works in fixed point: 11-bit coefficients, and a vertical pass that drops 4 + 16 bits
// before its final rounding shift, as OpenCV's does.
template <typename E> struct LinearArith {
  typedef float W;
  typedef float A;
  LW_HOST_DEVICE static A coef(float c) { return c; }
  LW_HOST_DEVICE static W one(E s) { return W(s); }
  LW_HOST_DEVICE static W horizontal(E s0, E s1, A a0, A a1) { return addRn(mulRn(W(s0), a0), mulRn(W(s1), a1)); }
  LW_HOST_DEVICE static E vertical(W r0, W r1, A b0, A b1) {
    return pixel::saturate<E>(addRn(mulRn(r0, b0), mulRn(r1, b1)));
  }
};
template <> struct LinearArith<unsigned char> {
  typedef int W;
  typedef short A;
  LW_HOST_DEVICE static A coef(float c) { return pixel::saturate<short>(c * 2048.f); }
  LW_HOST_DEVICE static W one(unsigned char s) { return W(s) * 2048; }
  LW_HOST_DEVICE static W horizontal(unsigned char s0, unsigned char s1, A a0, A a1) { return s0 * a0 + s1 * a1; }
  LW_HOST_DEVICE static unsigned char vertical(W r0, W r1, A b0, A b1) {
    return (unsigned char)((((b0 * (r0 >> 4)) >> 16) + ((b1 * (r1 >> 4)) >> 16) + 2) >> 2);
  }
};

// Source position of a destination index: the left/top neighbour and the fraction towards the next.
// Area mode is what INTER_AREA does when it enlarges.
inline void linearPosition(int d, double scale, double inv_scale, bool area, int& s, float& f) {
  if (!area) {
    f = float((d + 0.5) * scale - 0.5);
    s = floorInt(f);
    f -= float(s);
  } else {
    s = floorInt(d * scale);
    f = float((d + 1) - (s + 1) * inv_scale);
    f = f <= 0.f ? 0.f : f - float(floorInt(f));
  }
}

template <typename E, int CN> struct ResizeLinearKernel {
  typedef LinearArith<E> Ar;
  typedef typename Ar::W W;
  typedef typename Ar::A A;
  PtrStepSz<E> src;
  mutable PtrStepSz<E> dst;
  const LinearTap* xs;
  const LinearTap* ys;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    int sx = xs[x].s, sy = ys[y].s;
    float fx = xs[x].f, fy = ys[y].f;
    // Columns clamp with the fraction dropped; rows clamp only their index and keep both weights.
    if (sx < 0) fx = 0.f, sx = 0;
    const bool one_column = sx >= src.cols - 1;
    if (one_column) sx = src.cols - 1;
    const A a0 = Ar::coef(1.f - fx), a1 = Ar::coef(fx);
    const A b0 = Ar::coef(1.f - fy), b1 = Ar::coef(fy);
    const E* r0 = src.ptr(clampInt(sy, 0, src.rows - 1)) + sx * CN;
    const E* r1 = src.ptr(clampInt(sy + 1, 0, src.rows - 1)) + sx * CN;
    E* d = dst.ptr(y) + x * CN;
    for (int c = 0; c < CN; ++c) {
      const W h0 = one_column ? Ar::one(r0[c]) : Ar::horizontal(r0[c], r0[c + CN], a0, a1);
      const W h1 = one_column ? Ar::one(r1[c]) : Ar::horizontal(r1[c], r1[c + CN], a0, a1);
      d[c] = Ar::vertical(h0, h1, b0, b1);
    }
  }
};

// ---------------------------------------------------------------------------- area, integer factors
template <typename E> struct AreaSum { typedef float W; };  // 16S sums stay exact in float
template <> struct AreaSum<unsigned char> { typedef int W; };

template <typename E, int CN> struct ResizeAreaFastKernel {
  typedef typename AreaSum<E>::W W;
  PtrStepSz<E> src;
  mutable PtrStepSz<E> dst;
  int fx, fy;     // source pixels per destination pixel
  float scale;    // 1 / (fx * fy)
  bool halving;   // integer 2x2 averages round with (sum + 2) >> 2

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    E* d = dst.ptr(y) + x * CN;
    const int sy0 = y * fy, sx0 = x * fx;
    if (sy0 >= src.rows) {
      for (int c = 0; c < CN; ++c) d[c] = E(0);
      return;
    }
    if (sy0 + fy <= src.rows && x < src.cols / fx) {
      for (int c = 0; c < CN; ++c) {
        if (halving) {
          const E* s0 = src.ptr(sy0) + sx0 * CN + c;
          const E* s1 = src.ptr(sy0 + 1) + sx0 * CN + c;
          d[c] = E((int(s0[0]) + int(s0[CN]) + int(s1[0]) + int(s1[CN]) + 2) >> 2);
          continue;
        }
        // Row-major over the block, summed four at a time as OpenCV's unrolled loop does.
        const int area = fx * fy;
        W sum = W(0);
        int k = 0;
        for (; k <= area - 4; k += 4) {
          W q = W(at(sy0, sx0, c, k));
          q = addRn(q, W(at(sy0, sx0, c, k + 1)));
          q = addRn(q, W(at(sy0, sx0, c, k + 2)));
          q = addRn(q, W(at(sy0, sx0, c, k + 3)));
          sum = addRn(sum, q);
        }
        for (; k < area; ++k) sum = addRn(sum, W(at(sy0, sx0, c, k)));
        d[c] = pixel::saturate<E>(mulRn(float(sum), scale));
      }
      return;
    }
    // A block cut by the right or bottom edge: the mean of what is inside.
    for (int c = 0; c < CN; ++c) {
      W sum = W(0);
      int count = 0;
      for (int j = 0; j < fy && sy0 + j < src.rows; ++j)
        for (int i = 0; i < fx && sx0 + i < src.cols; ++i, ++count) sum = addRn(sum, W(src.ptr(sy0 + j)[(sx0 + i) * CN + c]));
      d[c] = pixel::saturate<E>(float(sum) / float(count));
    }
  }

  LW_HOST_DEVICE E at(int sy0, int sx0, int c, int k) const {
    return src.ptr(sy0 + k / fx)[(sx0 + k % fx) * CN + c];
  }
};

// ---------------------------------------------------------------------------- area, any factor >= 1
// The source cells one destination index covers, with their weights: a partial cell before,
// whole cells, a partial cell after (OpenCV's decimation table for that index).
struct AreaSpan {
  int first, last;     // whole cells [first, last)
  float head_alpha;    // weight of cell first - 1, when head
  float mid_alpha;
  float tail_alpha;    // weight of cell last, when tail
  bool head, tail;

  void set(int d, int size, double scale) {
    const double f1 = d * scale, f2 = f1 + scale;
    const double cell = minD(scale, size - f1);
    last = floorInt(f2);
    if (last > size - 1) last = size - 1;
    first = ceilInt(f1);
    if (first > last) first = last;
    head = first - f1 > 1e-3;
    head_alpha = float((first - f1) / cell);
    mid_alpha = float(1.0 / cell);
    tail = f2 - last > 1e-3;
    tail_alpha = float(minD(minD(f2 - last, 1.), cell) / cell);
  }
  LW_HOST_DEVICE int count() const { return (head ? 1 : 0) + (last - first) + (tail ? 1 : 0); }
  LW_HOST_DEVICE void tap(int i, int& s, float& alpha) const {
    if (head) {
      if (i == 0) {
        s = first - 1;
        alpha = head_alpha;
        return;
      }
      --i;
    }
    if (i < last - first) {
      s = first + i;
      alpha = mid_alpha;
    } else {
      s = last;
      alpha = tail_alpha;
    }
  }
};

template <typename E, int CN> struct ResizeAreaKernel {
  PtrStepSz<E> src;
  mutable PtrStepSz<E> dst;
  const AreaSpan* x_spans;
  const AreaSpan* y_spans;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    const AreaSpan xs = x_spans[x], ys = y_spans[y];
    const int nx = xs.count(), ny = ys.count();
    float sum[CN] = {};
    // Each source row is weighted across first, then the rows are weighted down, in OpenCV's order.
    for (int j = 0; j < ny; ++j) {
      int sy;
      float beta;
      ys.tap(j, sy, beta);
      const E* row = src.ptr(sy);
      float buf[CN];
      for (int c = 0; c < CN; ++c) buf[c] = 0.f;
      for (int i = 0; i < nx; ++i) {
        int sx;
        float alpha;
        xs.tap(i, sx, alpha);
        for (int c = 0; c < CN; ++c) buf[c] = addRn(buf[c], mulRn(float(row[sx * CN + c]), alpha));
      }
      // The first row's product is taken as is: 0 + x would turn -0 into +0 where OpenCV keeps it.
      for (int c = 0; c < CN; ++c) sum[c] = j == 0 ? mulRn(beta, buf[c]) : addRn(sum[c], mulRn(beta, buf[c]));
    }
    E* d = dst.ptr(y) + x * CN;
    for (int c = 0; c < CN; ++c) d[c] = pixel::saturate<E>(sum[c]);
  }
};

// ---------------------------------------------------------------------------- dispatch
enum class Method { Nearest, Linear, AreaFast, Area };

struct Plan {
  Method method;
  double scale_x, scale_y, inv_scale_x, inv_scale_y;
  int ix, iy;
  bool area_linear;
};

// One axis of a resize: what its table holds depends on the method.
struct AxisKey {
  Method method;
  int src_len, dst_len;
  double scale, inv_scale;
  bool area;
  bool operator==(const AxisKey& o) const {
    return method == o.method && src_len == o.src_len && dst_len == o.dst_len && scale == o.scale &&
           inv_scale == o.inv_scale && area == o.area;
  }
};

cv::Mat hostAxisTable(const AxisKey& k) {
  switch (k.method) {
    case Method::Nearest: {
      cv::Mat t(1, k.dst_len, CV_32SC1);
      for (int d = 0; d < k.dst_len; ++d) t.at<int>(d) = clampInt(floorInt(d * k.scale), 0, k.src_len - 1);
      return t;
    }
    case Method::Linear: {
      cv::Mat t(1, int(k.dst_len * sizeof(LinearTap)), CV_8UC1);
      LinearTap* taps = t.ptr<LinearTap>();
      for (int d = 0; d < k.dst_len; ++d) linearPosition(d, k.scale, k.inv_scale, k.area, taps[d].s, taps[d].f);
      return t;
    }
    default: {
      cv::Mat t(1, int(k.dst_len * sizeof(AreaSpan)), CV_8UC1);
      AreaSpan* spans = t.ptr<AreaSpan>();
      for (int d = 0; d < k.dst_len; ++d) spans[d].set(d, k.src_len, k.scale);
      return t;
    }
  }
}

// Tables are kept per thread and reused: a frame path resizes the same sizes frame after frame,
// so each is uploaded once.
const void* axisTable(const AxisKey& key) {
  struct Entry {
    AxisKey key;
    GpuMat table;
  };
  thread_local std::deque<Entry> cache;
  for (const Entry& e : cache)
    if (e.key == key) return e.table.data;
  GpuMat table;
  table.upload(hostAxisTable(key));
  cache.push_back(Entry{key, table});
  if (cache.size() > 32) cache.pop_front();
  return cache.back().table.data;
}

template <typename T> const T* axis(Method m, int src_len, int dst_len, double scale, double inv_scale, bool area) {
  return static_cast<const T*>(axisTable(AxisKey{m, src_len, dst_len, scale, inv_scale, area}));
}

template <typename E, int CN> void resizeAs(const GpuMat& src, GpuMat& dst, const Plan& p, Stream& stream) {
  const dim3 grid = pixelGrid(dst.cols, dst.rows);
  const Method m = p.method;
  switch (m) {
    case Method::Nearest:
      return launch(grid, kPixelBlock, stream,
                    ResizeNearestKernel<E, CN>{view<E>(src), view<E>(dst),
                                               axis<int>(m, src.cols, dst.cols, p.scale_x, 0, false),
                                               axis<int>(m, src.rows, dst.rows, p.scale_y, 0, false)},
                    "resize(nearest)");
    case Method::Linear:
      return launch(grid, kPixelBlock, stream,
                    ResizeLinearKernel<E, CN>{
                        view<E>(src), view<E>(dst),
                        axis<LinearTap>(m, src.cols, dst.cols, p.scale_x, p.inv_scale_x, p.area_linear),
                        axis<LinearTap>(m, src.rows, dst.rows, p.scale_y, p.inv_scale_y, p.area_linear)},
                    "resize(linear)");
    case Method::AreaFast: {
      const bool halving = p.ix == 2 && p.iy == 2 && sizeof(E) < 4;  // integer types only
      return launch(grid, kPixelBlock, stream,
                    ResizeAreaFastKernel<E, CN>{view<E>(src), view<E>(dst), p.ix, p.iy, 1.f / float(p.ix * p.iy), halving},
                    "resize(area)");
    }
    case Method::Area:
      return launch(grid, kPixelBlock, stream,
                    ResizeAreaKernel<E, CN>{view<E>(src), view<E>(dst),
                                            axis<AreaSpan>(m, src.cols, dst.cols, p.scale_x, 0, false),
                                            axis<AreaSpan>(m, src.rows, dst.rows, p.scale_y, 0, false)},
                    "resize(area)");
  }
}

template <typename E> void resizeDepth(const GpuMat& src, GpuMat& dst, const Plan& p, Stream& stream) {
  switch (src.channels()) {
    case 1: return resizeAs<E, 1>(src, dst, p, stream);
    case 3: return resizeAs<E, 3>(src, dst, p, stream);
    case 4: return resizeAs<E, 4>(src, dst, p, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "resize: 1, 3 or 4 channels");
  }
}

}  // namespace

cv::Mat linearTaps(int src_len, int dst_len) {
  const double inv_scale = double(dst_len) / src_len;  // as resize works out a given size
  return hostAxisTable(AxisKey{Method::Linear, src_len, dst_len, 1. / inv_scale, inv_scale, false});
}

void resize(const GpuMat& src, GpuMat& dst, double inv_scale_x, double inv_scale_y, int interpolation,
            Stream& stream) {
  Plan p;
  p.inv_scale_x = inv_scale_x;
  p.inv_scale_y = inv_scale_y;
  p.scale_x = 1. / inv_scale_x;
  p.scale_y = 1. / inv_scale_y;
  p.ix = cv::saturate_cast<int>(p.scale_x);
  p.iy = cv::saturate_cast<int>(p.scale_y);
  p.area_linear = false;
  const bool integer_factors = std::abs(p.scale_x - p.ix) < DBL_EPSILON && std::abs(p.scale_y - p.iy) < DBL_EPSILON;
  // OpenCV's choices: halving with INTER_LINEAR is a 2x2 average; INTER_AREA averages only
  // when it shrinks both ways, and otherwise interpolates with its own weights.
  if (interpolation == cv::INTER_LINEAR && integer_factors && p.ix == 2 && p.iy == 2) interpolation = cv::INTER_AREA;
  if (interpolation == cv::INTER_NEAREST) {
    p.method = Method::Nearest;
  } else if (interpolation == cv::INTER_AREA && p.scale_x >= 1 && p.scale_y >= 1) {
    p.method = integer_factors ? Method::AreaFast : Method::Area;
  } else {
    p.method = Method::Linear;
    p.area_linear = interpolation == cv::INTER_AREA;
  }
  switch (src.depth()) {
    case CV_8U: return resizeDepth<unsigned char>(src, dst, p, stream);
    case CV_16S: return resizeDepth<short>(src, dst, p, stream);
    case CV_32F: return resizeDepth<float>(src, dst, p, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "resize: depth must be 8U, 16S or 32F");
  }
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
