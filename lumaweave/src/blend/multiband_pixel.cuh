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

// d: the accumulated pixel, dw: its accumulated weight.
LW_HOST_DEVICE inline void accumulate(short (&d)[3], float& dw, const short (&s)[3], float w) {
  dw = lumaweave::cuda::kernels::addRn(dw, w);
  if (w == 1.f) {  // the same sums, without the products
    for (int c = 0; c < 3; ++c) d[c] = saturateShort(d[c] + s[c]);
    return;
  }
  for (int c = 0; c < 3; ++c)
    d[c] = saturateShort(d[c] + roundShort(lumaweave::cuda::kernels::mulRn(float(s[c]), w)));
}

// 8-bit fixed point; the shift floors, as OpenCV's CPU blender does.
LW_HOST_DEVICE inline void accumulate(short (&d)[3], short& dw, const short (&s)[3], int w) {
  for (int c = 0; c < 3; ++c) d[c] = saturateShort(d[c] + ((s[c] * w) >> 8));
  dw = saturateShort(dw + w);
}

// Nothing to do without weight; under weight 1 (most of each image) the rounded quotient is the
// value itself, since |p| / (1 + 1e-5) differs from |p| by less than 0.33.
LW_HOST_DEVICE inline bool keeps(float weight) { return weight == 0.f || weight == 1.f; }
LW_HOST_DEVICE inline void normalize(short (&p)[3], float weight) {
  if (keeps(weight)) return;
  const float w = lumaweave::cuda::kernels::addRn(weight, 1e-5f);
  for (int c = 0; c < 3; ++c) p[c] = roundShort(float(p[c]) / w);
}

// No weight (the padding around the blend area) accumulated nothing: 0, not a division by 0.
LW_HOST_DEVICE inline bool keeps(int w) { return w == 256; }  // exactly 1.0
LW_HOST_DEVICE inline void normalize(short (&p)[3], int w) {
  if (w <= 0) {
    p[0] = p[1] = p[2] = 0;
    return;
  }
  if (keeps(w)) return;
  for (int c = 0; c < 3; ++c) p[c] = saturateShort(p[c] * 256 / w);
}

LW_HOST_DEVICE inline void load(short (&p)[3], const short* s) {
  for (int c = 0; c < 3; ++c) p[c] = s[c];
}
LW_HOST_DEVICE inline void store(short* d, const short (&p)[3]) {
  for (int c = 0; c < 3; ++c) d[c] = p[c];
}

}  // namespace blend
}  // namespace device
}  // namespace cuda
}  // namespace cv
