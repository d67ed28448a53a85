// One pixel's steps of the multi-band blender, shared by the single-step kernels and the fused
// frame kernels so that both give the same bytes. Pixels are three interleaved shorts. C++14.
#pragma once

#include "cuda/kernel_support.cuh"

namespace cv {
namespace cuda {
namespace device {
namespace blend {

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

// A pixel's three channels as named scalars, so that they stay in registers on the CPU too.
struct Px {
  short c0, c1, c2;
};
LW_HOST_DEVICE inline Px load(const short* s) { return Px{s[0], s[1], s[2]}; }
LW_HOST_DEVICE inline void store(short* d, const Px& p) {
  d[0] = p.c0;
  d[1] = p.c1;
  d[2] = p.c2;
}

// d: the accumulated pixel, dw: its accumulated weight.
LW_HOST_DEVICE inline void accumulate(Px& d, float& dw, const Px& s, float w) {
  dw = lumaweave::cuda::kernels::addRn(dw, w);
  if (w == 1.f) {  // the same sums, without the products
    d = Px{saturateShort(d.c0 + s.c0), saturateShort(d.c1 + s.c1), saturateShort(d.c2 + s.c2)};
    return;
  }
  using lumaweave::cuda::kernels::mulRn;
  d = Px{saturateShort(d.c0 + roundShort(mulRn(float(s.c0), w))),
         saturateShort(d.c1 + roundShort(mulRn(float(s.c1), w))),
         saturateShort(d.c2 + roundShort(mulRn(float(s.c2), w)))};
}

// 8-bit fixed point; the shift floors, as OpenCV's CPU blender does.
LW_HOST_DEVICE inline void accumulate(Px& d, short& dw, const Px& s, int w) {
  d = Px{saturateShort(d.c0 + ((s.c0 * w) >> 8)), saturateShort(d.c1 + ((s.c1 * w) >> 8)),
         saturateShort(d.c2 + ((s.c2 * w) >> 8))};
  dw = saturateShort(dw + w);
}

// Nothing to do without weight; under weight 1 (most of each image) the rounded quotient is the
// value itself, since |p| / (1 + 1e-5) differs from |p| by less than 0.33.
LW_HOST_DEVICE inline bool keeps(float weight) { return weight == 0.f || weight == 1.f; }
LW_HOST_DEVICE inline void normalize(Px& p, float weight) {
  if (keeps(weight)) return;
  const float w = lumaweave::cuda::kernels::addRn(weight, 1e-5f);
  p = Px{roundShort(float(p.c0) / w), roundShort(float(p.c1) / w), roundShort(float(p.c2) / w)};
}

// No weight (the padding around the blend area) accumulated nothing: 0, not a division by 0.
LW_HOST_DEVICE inline bool keeps(int w) { return w == 256; }  // exactly 1.0
LW_HOST_DEVICE inline void normalize(Px& p, int w) {
  if (w <= 0) {
    p = Px{0, 0, 0};
    return;
  }
  if (keeps(w)) return;
  p = Px{saturateShort(p.c0 * 256 / w), saturateShort(p.c1 * 256 / w), saturateShort(p.c2 * 256 / w)};
}

}  // namespace blend
}  // namespace device
}  // namespace cuda
}  // namespace cv
