// SURF orientation and descriptor: one block per keypoint, Haar wavelet responses from the
// integral image. Sample positions may fall outside the image (keypoints near the border, or
// given by the caller): box corners are clamped, so the outside reads as black and nothing is
// read out of bounds.
#include <cmath>

#include "cuda/atomics.cuh"
#include "cuda/launch.cuh"
#include "features/surf_kernels.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

using cv::cuda::PtrStep;
using cv::cuda::PtrStepSz;

constexpr float kPi = 3.14159265358979f;

LW_HOST_DEVICE inline int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Nearest integer of v, first brought into a range where the conversion is defined (NaN -> lo).
LW_HOST_DEVICE inline int roundClamped(float v) {
  return int(floorf(fminf(fmaxf(v, -1e7f), 1e7f) + 0.5f));
}

// Sum over [x0, x1) x [y0, y1) with the box clipped to the image.
LW_HOST_DEVICE inline float clippedBoxSum(const PtrStepSz<int>& s, int x0, int y0, int x1, int y1) {
  x0 = clampInt(x0, 0, s.cols - 1);
  x1 = clampInt(x1, 0, s.cols - 1);
  y0 = clampInt(y0, 0, s.rows - 1);
  y1 = clampInt(y1, 0, s.rows - 1);
  const int* r0 = s.ptr(y0);
  const int* r1 = s.ptr(y1);
  return float(int(unsigned(r1[x1]) - unsigned(r0[x1]) - unsigned(r1[x0]) + unsigned(r0[x0])));
}

// Haar wavelet responses of side `side` (even) at pixel (x, y): right minus left, bottom minus top.
// The halves leave the centre row / column out, so the wavelet is symmetric about the pixel and a
// quarter turn of the image turns the responses exactly.
LW_HOST_DEVICE inline void haar(const PtrStepSz<int>& s, int x, int y, int side, float& dx, float& dy) {
  const int h = side / 2;
  dx = clippedBoxSum(s, x + 1, y - h, x + h + 1, y + h + 1) - clippedBoxSum(s, x - h, y - h, x, y + h + 1);
  dy = clippedBoxSum(s, x - h, y + 1, x + h + 1, y + h + 1) - clippedBoxSum(s, x - h, y - h, x + h + 1, y);
}

// The Gaussian scale of a keypoint from its size (the filter side L): s = 1.2 * L / 9.
LW_HOST_DEVICE inline float keypointScale(float size) { return fminf(fmaxf(1.2f * size / 9.f, 0.f), 1e5f); }

// Even wavelet side nearest to `length` pixels, at least 2.
LW_HOST_DEVICE inline int waveletSide(float length) {
  const int half = int(floorf(length * 0.5f + 0.5f));
  return 2 * (half < 1 ? 1 : half);
}

// Orientation: Haar responses of side 4s at the points of a disc of radius 6s (step s), weighted
// by a Gaussian of sigma 2s; a 60-degree window slides around the circle in 5-degree steps and the
// longest summed vector gives the angle. Block 13 x 13: one thread per point of the disc's
// bounding square. The responses are binned by angle (5 degrees) so each window sums 12 bins.
//
// Every sum keeps one fixed order (a bin adds its points in point order, a window its bins in
// bin order) and only whole sums are spread over threads, so the thread order cannot change a
// bit: each point sets its bit in its bin's membership mask, and one thread per bin then walks
// the mask's bits upwards.
constexpr int kOriRadius = 6;
constexpr int kOriSide = 2 * kOriRadius + 1;
constexpr int kOriSamples = kOriSide * kOriSide;
constexpr int kOriBins = 72;
constexpr int kOriWindow = 12;  // bins in 60 degrees
constexpr int kOriWords = (kOriSamples + 31) / 32;  // words of a bin's membership mask
constexpr int kOriGroups = 8;                       // the longest window is picked in 8 groups of 9
constexpr int kOriGroupBins = kOriBins / kOriGroups;

struct OrientationKernel {
  struct Shared {
    float rx[kOriSamples], ry[kOriSamples];
    int bin[kOriSamples];
    int members[kOriBins][kOriWords];
    float bx[kOriBins], by[kOriBins];
    float wx[kOriBins], wy[kOriBins], len[kOriBins];
    int group_best[kOriGroups];
  };
  static constexpr int kPhases = 6;

  PtrStepSz<int> sum;
  mutable PtrStep<float> table;
  float weight[kOriSamples];  // the Gaussian of each point, the same for every keypoint

  LW_HOST_DEVICE static float gaussian(int i, int j) { return expf(-float(i * i + j * j) / 8.f); }  // sigma 2s

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int kp = int(t.block.x), tid = t.local_id();
    if (phase == 0) {
      const int i = int(t.thread.x) - kOriRadius, j = int(t.thread.y) - kOriRadius;
      float dx = 0.f, dy = 0.f;
      int bin = -1;
      if (i * i + j * j < kOriRadius * kOriRadius) {
        const float s = keypointScale(table.ptr(kSurfSize)[kp]);
        const int x = roundClamped(table.ptr(kSurfX)[kp] + float(i) * s);
        const int y = roundClamped(table.ptr(kSurfY)[kp] + float(j) * s);
        haar(sum, x, y, waveletSide(4.f * s), dx, dy);
        const float w = weight[tid];
        dx *= w;
        dy *= w;
        if (dx != 0.f || dy != 0.f) {
          float a = atan2f(dy, dx);
          if (a < 0.f) a += 2.f * kPi;
          bin = clampInt(int(a * (float(kOriBins) / (2.f * kPi))), 0, kOriBins - 1);
        }
      }
      sh.rx[tid] = dx;
      sh.ry[tid] = dy;
      sh.bin[tid] = bin;
      int* members = &sh.members[0][0];
      for (int w = tid; w < kOriBins * kOriWords; w += kOriSamples) members[w] = 0;
    } else if (phase == 1) {
      const int b = sh.bin[tid];
      if (b >= 0) atomicOr(&sh.members[b][tid / 32], int(1u << (tid % 32)));
    } else if (phase == 2) {
      if (tid >= kOriBins) return;
      float sx = 0.f, sy = 0.f;
      for (int w = 0; w < kOriWords; ++w) {
        unsigned bits = unsigned(sh.members[tid][w]);
        while (bits) {
          const int k = 32 * w + lowestBit(bits);
          bits &= bits - 1;
          sx += sh.rx[k];
          sy += sh.ry[k];
        }
      }
      sh.bx[tid] = sx;
      sh.by[tid] = sy;
    } else if (phase == 3) {
      if (tid >= kOriBins) return;
      float sx = 0.f, sy = 0.f;
      for (int k = 0; k < kOriWindow; ++k) {
        const int b = (tid + k) % kOriBins;
        sx += sh.bx[b];
        sy += sh.by[b];
      }
      sh.wx[tid] = sx;
      sh.wy[tid] = sy;
      sh.len[tid] = sx * sx + sy * sy;
    } else if (phase == 4) {
      // The first longest window of each group; then of the groups in order, which is the first
      // longest of all.
      if (tid >= kOriGroups) return;
      sh.group_best[tid] = firstLongest(sh.len, tid * kOriGroupBins, kOriGroupBins, 1);
    } else {
      if (tid != 0) return;
      const int g = firstLongest(sh.len, sh.group_best, kOriGroups);
      const int best = sh.group_best[g];
      const float best_len = sh.len[best] >= 0.f ? sh.len[best] : -1.f;  // a NaN length never wins
      float deg = best_len > 0.f ? atan2f(sh.wy[best], sh.wx[best]) * (180.f / kPi) : 0.f;
      if (deg < 0.f) deg += 360.f;
      if (deg >= 360.f) deg -= 360.f;
      table.ptr(kSurfAngle)[kp] = deg;
    }
  }

  LW_HOST_DEVICE static int lowestBit(unsigned v) {
#ifdef __CUDA_ARCH__
    return __ffs(int(v)) - 1;
#else
    return __builtin_ctz(v);
#endif
  }

  // Index of the first greatest len[first + k * stride], k < n; a NaN is never greater, and when
  // nothing beats -1 the first index is kept.
  LW_HOST_DEVICE static int firstLongest(const float* len, int first, int n, int stride) {
    int best = first;
    float best_len = -1.f;
    for (int k = 0; k < n; ++k) {
      const int b = first + k * stride;
      if (len[b] > best_len) {
        best_len = len[b];
        best = b;
      }
    }
    return best;
  }
  // The same over the candidates idx[0..n), returning the position in idx.
  LW_HOST_DEVICE static int firstLongest(const float* len, const int* idx, int n) {
    int best = 0;
    float best_len = -1.f;
    for (int k = 0; k < n; ++k) {
      if (len[idx[k]] > best_len) {
        best_len = len[idx[k]];
        best = k;
      }
    }
    return best;
  }
};

// Descriptor: a 20s square window, rotated to the keypoint's orientation, sampled at 20 x 20
// points (step s). Each point gives Haar responses of side 2s, turned into the window's frame and
// weighted by a Gaussian of sigma 3.3s; each of the 4 x 4 sub-regions sums its 5 x 5 points into
// (dx, |dx|, dy, |dy|), or, extended, the dx sums split by the sign of dy and the dy sums by the
// sign of dx. Block 20 x 20: one thread per sample point, then one per descriptor element, which
// adds its sub-region's points in row order.
constexpr int kDescSide = 20;
constexpr int kDescSamples = kDescSide * kDescSide;

struct DescriptorKernel {
  struct Shared {
    float dx[kDescSamples], dy[kDescSamples];
    float v[128];
    float x, y, s, c, sn;  // the keypoint and its window's turn
    float norm;
  };
  static constexpr int kPhases = 5;

  PtrStepSz<int> sum;
  PtrStep<float> table;
  bool upright, extended;
  mutable PtrStep<float> out;
  float weight[kDescSamples];  // the Gaussian of each point, the same for every keypoint

  LW_HOST_DEVICE static float gaussian(int i, int j) {
    const float u = float(i) - 9.5f, v = float(j) - 9.5f;  // window frame, units of s
    return expf(-(u * u + v * v) / (2.f * 3.3f * 3.3f));
  }

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int kp = int(t.block.x), tid = t.local_id();
    const int dim = extended ? 128 : 64;
    if (phase == 0) {
      if (tid != 0) return;
      sh.x = table.ptr(kSurfX)[kp];
      sh.y = table.ptr(kSurfY)[kp];
      sh.s = keypointScale(table.ptr(kSurfSize)[kp]);
      sh.c = 1.f;
      sh.sn = 0.f;
      if (!upright) {
        const float a = table.ptr(kSurfAngle)[kp] * (kPi / 180.f);
        sh.c = cosf(a);
        sh.sn = sinf(a);
      }
    } else if (phase == 1) {
      const float s = sh.s, c = sh.c, sn = sh.sn;
      const float u = float(t.thread.x) - 9.5f, v = float(t.thread.y) - 9.5f;  // window frame, units of s
      const float lx = u * s, ly = v * s;
      const int x = roundClamped(sh.x + lx * c - ly * sn);
      const int y = roundClamped(sh.y + lx * sn + ly * c);
      float dx, dy;
      haar(sum, x, y, waveletSide(2.f * s), dx, dy);
      const float w = weight[tid];
      sh.dx[tid] = w * (dx * c + dy * sn);
      sh.dy[tid] = w * (dy * c - dx * sn);
    } else if (phase == 2) {
      if (tid >= dim) return;
      // Element e of sub-region r: basic (dx, |dx|, dy, |dy|); extended, the dx pair for dy < 0,
      // then for dy >= 0, then the dy pair for dx < 0 and for dx >= 0.
      const int n = extended ? 8 : 4, r = tid / n, e = tid % n;
      const int x0 = (r % 4) * 5, y0 = (r / 4) * 5;
      const bool of_dy = extended ? e >= 4 : e >= 2, absolute = (e & 1) != 0;
      const bool on_negative = extended && (e & 2) == 0;  // extended: the other response below 0
      float acc = 0.f;
      for (int yy = y0; yy < y0 + 5; ++yy)
        for (int xx = x0; xx < x0 + 5; ++xx) {
          const float dx = sh.dx[yy * kDescSide + xx], dy = sh.dy[yy * kDescSide + xx];
          if (extended && ((of_dy ? dx : dy) < 0.f) != on_negative) continue;
          const float d = of_dy ? dy : dx;
          acc += absolute ? fabsf(d) : d;
        }
      sh.v[tid] = acc;
    } else if (phase == 3) {
      // One ordered sum: its float rounding is part of every descriptor element.
      if (tid != 0) return;
      float ss = 0.f;
      for (int k = 0; k < dim; ++k) ss += sh.v[k] * sh.v[k];
      sh.norm = sqrtf(ss);
    } else {
      if (tid >= dim) return;
      out.ptr(kp)[tid] = sh.norm > 0.f ? sh.v[tid] / sh.norm : 0.f;
    }
  }
};

}  // namespace

void surfOrientation(const GpuMat& sum, GpuMat& table, int n, Stream& stream) {
  if (n <= 0) return;
  OrientationKernel k{sum, table, {}};
  for (int j = 0; j < kOriSide; ++j)
    for (int i = 0; i < kOriSide; ++i)
      k.weight[j * kOriSide + i] = OrientationKernel::gaussian(i - kOriRadius, j - kOriRadius);
  launchPhased(dim3(unsigned(n)), dim3(kOriSide, kOriSide), stream, k, "surfOrientation");
}

void surfDescriptors(const GpuMat& sum, const GpuMat& table, int n, bool upright, bool extended,
                     GpuMat& descriptors, Stream& stream) {
  if (n <= 0) return;
  DescriptorKernel k{sum, table, upright, extended, descriptors, {}};
  for (int j = 0; j < kDescSide; ++j)
    for (int i = 0; i < kDescSide; ++i) k.weight[j * kDescSide + i] = DescriptorKernel::gaussian(i, j);
  launchPhased(dim3(unsigned(n)), dim3(kDescSide, kDescSide), stream, k, "surfDescriptors");
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
