// Remap tables in fixed point (OpenCV's CV_16SC2 + CV_16UC1 form): the conversion from float
// maps, done once when the tables are built, and the remap that reads them every frame. The
// positions are those the float remap snaps to (1/32 pixel), so both give the same pixels.
#include <opencv2/imgproc.hpp>

#include "cuda/kernel_support.cuh"
#include "cuda/kernels.hpp"
#include "cuda/launch.cuh"
#include "cuda/linear_taps.hpp"
#include "cuda/pixel.cuh"
#include "cuda/remap_sample.cuh"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

using cv::cuda::PtrStep;
using cv::cuda::PtrStepSz;

struct ConvertMapsKernel {
  PtrStepSz<float> xmap;
  PtrStep<float> ymap;
  mutable PtrStep<short> map1;  // x, y pairs
  mutable PtrStep<unsigned short> map2;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= xmap.cols || y >= xmap.rows) return;
    float sx = xmap(y, x), sy = ymap(y, x);
    // Far-away or non-finite positions sample the border, as in the float remap.
    if (!(sx > -1e6f && sx < 1e6f && sy > -1e6f && sy < 1e6f)) sx = sy = -1e6f;
    const int qx = int(pixel::roundEven(sx * 32.f)), qy = int(pixel::roundEven(sy * 32.f));
    short* p = map1.ptr(y) + 2 * x;
    p[0] = pixel::saturate<short>(float(qx >> 5));
    p[1] = pixel::saturate<short>(float(qy >> 5));
    map2.ptr(y)[x] = (unsigned short)((qy & 31) * 32 + (qx & 31));
  }
};

// Byte views with 32-bit offsets, for images whose rows * step fit in an int: on Maxwell a
// 64-bit y * step alone costs more instructions than the bilinear arithmetic of a pixel.
struct Rows32 {
  const unsigned char* data;
  unsigned step;
  LW_HOST_DEVICE const unsigned char* row(int y) const { return data + unsigned(y) * step; }
};
struct OutRows32 {
  unsigned char* data;
  unsigned step;
  LW_HOST_DEVICE unsigned char* row(int y) const { return data + unsigned(y) * step; }
};

LW_HOST_DEVICE inline int clampRow(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// The gains of an output pixel: a small map (SCN floats per cell) stretched over the warped
// image exactly as resize(INTER_LINEAR) stretches it, read from per-column and per-row taps of
// the warped image's size; (ox, oy) is the output's origin in that image. Reading a few cached
// cells instead of a full-size float map saves 4 to 12 bytes of traffic per output pixel.
template <int SCN> struct GainSampler {
  Rows32 map;
  int cols, rows;
  const LinearTap* xs;
  const LinearTap* ys;
  int ox, oy;

  LW_HOST_DEVICE void at(int x, int y, float* g) const {
    const LinearTap tx = xs[x + ox], ty = ys[y + oy];
    int sx = tx.s;
    float fx = tx.f;
    // Resize's own clamping: columns drop the fraction, rows clamp only their index.
    if (sx < 0) fx = 0.f, sx = 0;
    const bool one_column = sx >= cols - 1;
    if (one_column) sx = cols - 1;
    const float a0 = 1.f - fx, a1 = fx, b0 = 1.f - ty.f, b1 = ty.f;
    const float* r0 = reinterpret_cast<const float*>(map.row(clampRow(ty.s, rows - 1))) + sx * SCN;
    const float* r1 = reinterpret_cast<const float*>(map.row(clampRow(ty.s + 1, rows - 1))) + sx * SCN;
    for (int c = 0; c < SCN; ++c) {
      const float h0 = one_column ? r0[c] : addRn(mulRn(r0[c], a0), mulRn(r0[c + SCN], a1));
      const float h1 = one_column ? r1[c] : addRn(mulRn(r1[c], a0), mulRn(r1[c + SCN], a1));
      g[c] = addRn(mulRn(h0, b0), mulRn(h1, b1));
    }
  }
};

template <typename E, int CN, int SCN> struct RemapFixedKernel {
  RemapSource<E, CN> source;
  mutable PtrStepSz<E> dst;
  PtrStep<short> map1;
  PtrStep<unsigned short> map2;
  GainSampler<SCN> gains;  // used when SCN > 0

  LW_HOST_DEVICE void fetch(int ix, int iy, float* acc, float w) const { source.fetch(ix, iy, acc, w); }

  // The same arithmetic, in the same order, as the float-map kernel.
  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    const short* p = map1.ptr(y) + 2 * x;
    const int x0 = p[0], y0 = p[1], frac = map2.ptr(y)[x] & 1023;
    const float ax = float(frac & 31) * (1.f / 32.f), ay = float(frac >> 5) * (1.f / 32.f);
    float acc[CN];
    for (int c = 0; c < CN; ++c) acc[c] = 0.f;
    fetch(x0, y0, acc, (1.f - ax) * (1.f - ay));
    fetch(x0 + 1, y0, acc, ax * (1.f - ay));
    fetch(x0, y0 + 1, acc, (1.f - ax) * ay);
    fetch(x0 + 1, y0 + 1, acc, ax * ay);
    E* d = dst.ptr(y) + x * CN;
    for (int c = 0; c < CN; ++c) d[c] = pixel::saturate<E>(acc[c]);
    if (SCN > 0) {
      float g[SCN > 0 ? SCN : 1];
      gains.at(x, y, g);
      for (int c = 0; c < 3; ++c) d[c] = pixel::saturate<E>(mulRn(float(d[c]), g[SCN == 1 ? 0 : c]));
    }
  }
};

// Four bytes in one load or store; the caller guarantees 4-byte alignment.
LW_HOST_DEVICE inline unsigned load32(const unsigned char* p) {
#ifdef __CUDA_ARCH__
  return *reinterpret_cast<const unsigned*>(p);
#else
  unsigned v;
  ::memcpy(&v, p, sizeof(v));
  return v;
#endif
}
LW_HOST_DEVICE inline void store32(unsigned char* p, unsigned v) {
#ifdef __CUDA_ARCH__
  *reinterpret_cast<unsigned*>(p) = v;
#else
  ::memcpy(p, &v, sizeof(v));
#endif
}

// pixel::saturate<unsigned char> in fewer instructions on the device: a rounding conversion
// (halves to even, NaN to 0) and a clamp give the same byte for every float.
LW_HOST_DEVICE inline unsigned char toByte(float v) {
#ifdef __CUDA_ARCH__
  const int r = __float2int_rn(v);
  return (unsigned char)(r < 0 ? 0 : (r > 255 ? 255 : r));
#else
  return pixel::saturate<unsigned char>(v);
#endif
}

// The pixel at p as CN floats: one 32-bit load for four 8-bit channels.
template <typename E, int CN> struct Taps {
  LW_HOST_DEVICE static void add(const unsigned char* p, float* acc, float w) {
    const E* e = reinterpret_cast<const E*>(p);
    for (int c = 0; c < CN; ++c) acc[c] += w * float(e[c]);
  }
  // g: SCN factors for the colour channels (none when SCN is 0), applied to the rounded pixel.
  template <int SCN> LW_HOST_DEVICE static void store(unsigned char* p, const float* acc, const float* g) {
    E* e = reinterpret_cast<E*>(p);
    for (int c = 0; c < CN; ++c) e[c] = pixel::saturate<E>(acc[c]);
    if (SCN > 0)
      for (int c = 0; c < 3; ++c) e[c] = pixel::saturate<E>(mulRn(float(e[c]), g[SCN == 1 ? 0 : c]));
  }
};
template <> struct Taps<unsigned char, 4> {
  LW_HOST_DEVICE static void add(const unsigned char* p, float* acc, float w) {
    const unsigned v = load32(p);
    for (int c = 0; c < 4; ++c) acc[c] += w * float((v >> (8 * c)) & 255u);
  }
  template <int SCN> LW_HOST_DEVICE static void store(unsigned char* p, const float* acc, const float* g) {
    unsigned v = 0;
    for (int c = 0; c < 4; ++c) {
      unsigned char b = toByte(acc[c]);
      if (SCN > 0 && c < 3) b = toByte(mulRn(float(b), g[SCN == 1 ? 0 : c]));
      v |= unsigned(b) << (8 * c);
    }
    store32(p, v);
  }
};

// The frame path's remap: 32-bit offsets, one 32-bit map load, the four taps without bounds
// checks where they all lie inside, four-channel pixels as words. Same pixels as above.
template <typename E, int CN, int SCN> struct RemapFixed32Kernel {
  RemapSource<E, CN> source;  // for taps outside the image
  Rows32 src, map1, map2;
  OutRows32 dst;
  int cols, rows;
  GainSampler<SCN> gains;  // used when SCN > 0

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= cols || y >= rows) return;
    const unsigned xy = load32(map1.row(y) + 4 * unsigned(x));
    const int x0 = int(short(xy & 0xffffu)), y0 = int(short(xy >> 16));
    const int frac = reinterpret_cast<const unsigned short*>(map2.row(y))[x] & 1023;
    const float ax = float(frac & 31) * (1.f / 32.f), ay = float(frac >> 5) * (1.f / 32.f);
    const float w00 = (1.f - ax) * (1.f - ay), w10 = ax * (1.f - ay), w01 = (1.f - ax) * ay, w11 = ax * ay;
    float acc[CN];
    for (int c = 0; c < CN; ++c) acc[c] = 0.f;
    if (unsigned(x0) < unsigned(source.src.cols - 1) && unsigned(y0) < unsigned(source.src.rows - 1)) {
      const unsigned char* r0 = src.row(y0) + unsigned(x0) * unsigned(CN * sizeof(E));
      const unsigned char* r1 = r0 + src.step;
      Taps<E, CN>::add(r0, acc, w00);
      Taps<E, CN>::add(r0 + CN * sizeof(E), acc, w10);
      Taps<E, CN>::add(r1, acc, w01);
      Taps<E, CN>::add(r1 + CN * sizeof(E), acc, w11);
    } else {
      source.fetch(x0, y0, acc, w00);
      source.fetch(x0 + 1, y0, acc, w10);
      source.fetch(x0, y0 + 1, acc, w01);
      source.fetch(x0 + 1, y0 + 1, acc, w11);
    }
    float g[SCN > 0 ? SCN : 1];
    if (SCN > 0) gains.at(x, y, g);
    Taps<E, CN>::template store<SCN>(dst.row(y) + unsigned(x) * unsigned(CN * sizeof(E)), acc, g);
  }
};

// Whether every byte of m lies within 2^31 of its start.
bool fits32(const GpuMat& m) { return double(m.step) * m.rows < 2147483647.0; }

template <typename E, int CN, int SCN = 0>
void remapFixedAs(const GpuMat& src, GpuMat& dst, const GpuMat& map1, const GpuMat& map2, int border_mode,
                  cv::Scalar bv, Stream& stream, const GainSampler<SCN>& gains = {}) {
  const RemapSource<E, CN> source{view<E>(src), border_mode == cv::BORDER_REPLICATE, {}};
  float border[4];
  for (int c = 0; c < 4; ++c) border[c] = float(pixel::saturate<E>(bv[c]));
  // Word access: map1's x, y pairs always, and the pixels where they are 4 or 16 bytes.
  std::size_t words = std::size_t(map1.data) | map1.step;
  if (CN * sizeof(E) % 4 == 0) words |= std::size_t(src.data) | src.step | std::size_t(dst.data) | dst.step;
  if (fits32(src) && fits32(dst) && fits32(map1) && fits32(map2) && words % 4 == 0) {
    RemapFixed32Kernel<E, CN, SCN> k{source,
                                {src.data, unsigned(src.step)},
                                {map1.data, unsigned(map1.step)},
                                {map2.data, unsigned(map2.step)},
                                {dst.data, unsigned(dst.step)},
                                dst.cols,
                                dst.rows,
                                gains};
    for (int c = 0; c < 4; ++c) k.source.border[c] = border[c];
    launch(pixelGrid(dst.cols, dst.rows), kPixelBlock, stream, k, "remap");
    return;
  }
  RemapFixedKernel<E, CN, SCN> k{source, view<E>(dst),
                                 PtrStep<short>(reinterpret_cast<short*>(map1.data), map1.step),
                                 PtrStep<unsigned short>(reinterpret_cast<unsigned short*>(map2.data), map2.step),
                                 gains};
  for (int c = 0; c < 4; ++c) k.source.border[c] = border[c];
  launch(pixelGrid(dst.cols, dst.rows), kPixelBlock, stream, k, "remap");
}

}  // namespace

void convertMaps(const GpuMat& xmap, const GpuMat& ymap, GpuMat& map1, GpuMat& map2, Stream& stream) {
  ConvertMapsKernel k{view<float>(xmap), PtrStep<float>(reinterpret_cast<float*>(ymap.data), ymap.step),
                      PtrStep<short>(reinterpret_cast<short*>(map1.data), map1.step),
                      PtrStep<unsigned short>(reinterpret_cast<unsigned short*>(map2.data), map2.step)};
  launch(pixelGrid(xmap.cols, xmap.rows), kPixelBlock, stream, k, "convertMaps");
}

void remapFixed(const GpuMat& src, GpuMat& dst, const GpuMat& map1, const GpuMat& map2, int border_mode,
                cv::Scalar border_value, Stream& stream) {
  switch (src.type()) {
    case CV_8UC1: return remapFixedAs<unsigned char, 1>(src, dst, map1, map2, border_mode, border_value, stream);
    case CV_8UC3: return remapFixedAs<unsigned char, 3>(src, dst, map1, map2, border_mode, border_value, stream);
    case CV_8UC4: return remapFixedAs<unsigned char, 4>(src, dst, map1, map2, border_mode, border_value, stream);
    case CV_32FC1: return remapFixedAs<float, 1>(src, dst, map1, map2, border_mode, border_value, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "remap: unsupported image type");
  }
}

void remapFixedGained(const GpuMat& src, GpuMat& dst, const GpuMat& map1, const GpuMat& map2, const GpuMat& gains,
                      const GpuMat& xs, const GpuMat& ys, cv::Point origin, int border_mode, cv::Scalar border_value,
                      Stream& stream) {
  CV_Assert(gains.type() == CV_32FC1 || gains.type() == CV_32FC3);
  CV_Assert(!gains.empty() && fits32(gains));
  CV_Assert(origin.x >= 0 && origin.y >= 0);
  CV_Assert(xs.type() == CV_8UC1 && xs.rows == 1 && xs.cols >= int((origin.x + dst.cols) * sizeof(LinearTap)));
  CV_Assert(ys.type() == CV_8UC1 && ys.rows == 1 && ys.cols >= int((origin.y + dst.rows) * sizeof(LinearTap)));
  const Rows32 map{gains.data, unsigned(gains.step)};
  const LinearTap* tx = reinterpret_cast<const LinearTap*>(xs.data);
  const LinearTap* ty = reinterpret_cast<const LinearTap*>(ys.data);
  const GainSampler<1> g1{map, gains.cols, gains.rows, tx, ty, origin.x, origin.y};
  const GainSampler<3> g3{map, gains.cols, gains.rows, tx, ty, origin.x, origin.y};
  const bool one = gains.channels() == 1;
  switch (src.type()) {
    case CV_8UC3:
      return one ? remapFixedAs<unsigned char, 3, 1>(src, dst, map1, map2, border_mode, border_value, stream, g1)
                 : remapFixedAs<unsigned char, 3, 3>(src, dst, map1, map2, border_mode, border_value, stream, g3);
    case CV_8UC4:
      return one ? remapFixedAs<unsigned char, 4, 1>(src, dst, map1, map2, border_mode, border_value, stream, g1)
                 : remapFixedAs<unsigned char, 4, 3>(src, dst, map1, map2, border_mode, border_value, stream, g3);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "remap with gains: the image must be CV_8UC3 or CV_8UC4");
  }
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
