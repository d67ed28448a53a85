// SURF detection: box-filter Hessian responses over octaves and layers, then 3x3x3 maxima with
// a quadratic fit in position and scale. Box sums come from the integral image (CV_32S); the
// four-corner combination is done in unsigned arithmetic, where wrap-around cancels as in the
// integral image itself.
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

// The box sums are the whole work of the response kernel; the CPU compiler left them as calls.
#ifdef __CUDACC__
#define LW_SURF_INLINE __forceinline__
#else
#define LW_SURF_INLINE inline __attribute__((always_inline))
#endif

// The lobes of a box filter of side L (L = 3 * lobe, lobe odd), as OpenCV's SURF lays them out:
// the edges of the 9 x 9 pattern (Dxx: three lobe x band boxes across rows [2, 7); Dxy: quadrants
// [1, 4) and [5, 8) around the centre) scaled by L / 9 and rounded to the nearest pixel. L / 9
// times an integer is never half-way, so the rounding is exact in integers. From side 21 on the
// band is narrower than 2 * lobe - 1 and the quadrants leave a gap around the centre.
struct LobeShape {
  int lobe, mid;              // lobe width; the middle lobe spans [-mid, mid]
  int band0, band1;           // band rows of Dxx (columns of Dyy) relative to the centre: [band0, band1)
  int quad0, quad1;           // quadrant offsets: [-quad1, -quad0) and [quad0 + 1, quad1 + 1)
  float lobe_weight, quad_weight;  // 1 / area of a Dxx / Dyy lobe and of a Dxy quadrant
};

LW_HOST_DEVICE LW_SURF_INLINE int patternEdge(int k, int L) { return (2 * k * L + 9) / 18; }

LW_HOST_DEVICE LW_SURF_INLINE LobeShape lobeShape(int L) {
  LobeShape s;
  const int half = L / 2;
  s.lobe = L / 3;
  s.mid = s.lobe / 2;
  s.band0 = patternEdge(2, L) - half;
  s.band1 = patternEdge(7, L) - half;
  s.quad0 = half - patternEdge(4, L);  // the pattern is symmetric about its centre pixel
  s.quad1 = half - patternEdge(1, L);
  s.lobe_weight = 1.f / float(s.lobe * (s.band1 - s.band0));
  s.quad_weight = 1.f / float((s.quad1 - s.quad0) * (s.quad1 - s.quad0));
  return s;
}

// Unweighted box-filter second derivatives centred on (x, y).
// Dyy: a band x L box weighted +1, -2, +1 in three lobes = band - 3 * middle lobe; Dxx alike.
// Dxy: four quadrants around the centre row and column, +1 on the main diagonal.
struct BoxDerivatives {
  int dxx, dyy, dxy;
};

// The integral-image rows a filter centred on row y reads, the same for every sample of the row.
struct BoxRows {
  const int *lobe_top, *lobe_bottom;  // Dyy: the whole band and its middle lobe
  const int *mid_top, *mid_bottom;
  const int *band_top, *band_bottom;  // Dxx
  const int *quad0, *quad1, *quad2, *quad3;  // Dxy: rows -quad1, -quad0, quad0 + 1, quad1 + 1
};

LW_HOST_DEVICE LW_SURF_INLINE BoxRows boxRows(const PtrStepSz<int>& s, int y, int L, const LobeShape& k) {
  const int half = L / 2;
  return BoxRows{s.ptr(y - half),         s.ptr(y + half + 1),     s.ptr(y - k.mid),        s.ptr(y + k.mid + 1),
                 s.ptr(y + k.band0),      s.ptr(y + k.band1),      s.ptr(y - k.quad1),      s.ptr(y - k.quad0),
                 s.ptr(y + k.quad0 + 1),  s.ptr(y + k.quad1 + 1)};
}

// Sum of the columns [x0, x1) between the rows r0 and r1.
LW_HOST_DEVICE LW_SURF_INLINE int rowBox(const int* r0, const int* r1, int x0, int x1) {
  return int(unsigned(r1[x1]) - unsigned(r0[x1]) - unsigned(r1[x0]) + unsigned(r0[x0]));
}

LW_HOST_DEVICE LW_SURF_INLINE BoxDerivatives boxDerivatives(const BoxRows& r, int x, int L, const LobeShape& k) {
  const int half = L / 2;
  BoxDerivatives d;
  d.dyy = rowBox(r.lobe_top, r.lobe_bottom, x + k.band0, x + k.band1) -
          3 * rowBox(r.mid_top, r.mid_bottom, x + k.band0, x + k.band1);
  d.dxx = rowBox(r.band_top, r.band_bottom, x - half, x + half + 1) -
          3 * rowBox(r.band_top, r.band_bottom, x - k.mid, x + k.mid + 1);
  d.dxy = rowBox(r.quad0, r.quad1, x - k.quad1, x - k.quad0) +
          rowBox(r.quad2, r.quad3, x + k.quad0 + 1, x + k.quad1 + 1) -
          rowBox(r.quad0, r.quad1, x + k.quad0 + 1, x + k.quad1 + 1) -
          rowBox(r.quad2, r.quad3, x - k.quad1, x - k.quad0);
  return d;
}

LW_HOST_DEVICE LW_SURF_INLINE BoxDerivatives boxDerivatives(const PtrStepSz<int>& s, int x, int y, int L,
                                                           const LobeShape& k) {
  return boxDerivatives(boxRows(s, y, L, k), x, L, k);
}

LW_HOST_DEVICE inline int filterSide(int octave, int layer) { return 3 * (((layer + 1) << (octave + 1)) + 1); }

// One thread per kHessianRun grid samples of a row, kHessianWidth apart (adjacent threads read
// adjacent samples), and per layer (z): the rows the filter reads are found once for the run.
// Each lobe is weighted by the inverse of its own area, as in OpenCV's SURF, so that layers of
// different sizes compare and a threshold means what it means there; Dxy carries the 0.9 weight
// that balances the box approximation against the Gaussian second derivatives.
constexpr int kMaxLayers = 25;  // nOctaveLayers + 2, with nOctaves + nOctaveLayers < 24
constexpr int kHessianWidth = 32;  // block width
constexpr int kHessianRun = 4;

struct HessianKernel {
  PtrStepSz<int> sum;  // (rows + 1) x (cols + 1)
  int octave, step, grid_w, grid_h;
  int i0, j0, i1, j1;  // the samples computed
  LobeShape shapes[kMaxLayers];  // per layer, worked out once rather than in every thread
  mutable PtrStep<float> responses;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int first = i0 + int(t.block.x) * kHessianWidth * kHessianRun + int(t.thread.x);
    const int j = j0 + t.global_y(), layer = t.global_z();
    if (first >= i1 || j >= j1) return;
    float* out = responses.ptr(layer * grid_h + j);
    const int L = filterSide(octave, layer), half = L / 2;
    const int y = j * step;
    const bool row_fits = y >= half && y + half < sum.rows - 1;
    const LobeShape& shape = shapes[layer];
    BoxRows rows{};
    if (row_fits) rows = boxRows(sum, y, L, shape);
    for (int r = 0; r < kHessianRun; ++r) {
      const int i = first + r * kHessianWidth;
      if (i >= i1) break;
      const int x = i * step;
      if (!row_fits || x < half || x + half >= sum.cols - 1) {
        out[i] = 0.f;
        continue;
      }
      const BoxDerivatives d = boxDerivatives(rows, x, L, shape);
      const float dxx = float(d.dxx) * shape.lobe_weight, dyy = float(d.dyy) * shape.lobe_weight;
      const float dxy = float(d.dxy) * shape.quad_weight;
      out[i] = dxx * dyy - 0.81f * dxy * dxy;
    }
  }
};

// One thread per sample of a middle layer (z + 1). A survivor of the threshold and the 26
// neighbours is refined by fitting a quadratic to its neighbourhood (Newton step from the finite
// difference gradient and Hessian); fits whose peak leaves the tested neighbourhood (more than
// one sample away in any direction) are dropped. Half a sample, the usual bound, drops about a
// fifth of the keypoints that a rotated or re-projected image finds again.
struct MaximaKernel {
  PtrStepSz<int> sum;
  PtrStep<float> responses;
  PtrStep<unsigned char> mask;
  bool masked;
  int octave, step, grid_w, grid_h;
  int i0, j0, i1, j1;  // the samples tested
  float threshold;
  mutable PtrStepSz<float> table;
  int* counter;

  LW_HOST_DEVICE float at(int layer, int j, int i) const { return responses.ptr(layer * grid_h + j)[i]; }

  LW_HOST_DEVICE void operator()(const ThreadIndex& t) const {
    const int i = i0 + t.global_x(), j = j0 + t.global_y(), layer = t.global_z() + 1;
    if (i >= i1 || j >= j1) return;
    if (i < 1 || j < 1 || i + 1 >= grid_w || j + 1 >= grid_h) return;
    const float v = at(layer, j, i);
    if (!(v > threshold)) return;
    // The whole neighbourhood must hold real responses of the widest filter.
    const int cols = sum.cols - 1, rows = sum.rows - 1;
    const int wide = filterSide(octave, layer + 1) / 2;
    if ((i - 1) * step < wide || (j - 1) * step < wide || (i + 1) * step + wide >= cols ||
        (j + 1) * step + wide >= rows)
      return;
    for (int dl = -1; dl <= 1; ++dl)
      for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di) {
          if (dl == 0 && dj == 0 && di == 0) continue;
          if (at(layer + dl, j + dj, i + di) >= v) return;
        }

    const float gx = 0.5f * (at(layer, j, i + 1) - at(layer, j, i - 1));
    const float gy = 0.5f * (at(layer, j + 1, i) - at(layer, j - 1, i));
    const float gs = 0.5f * (at(layer + 1, j, i) - at(layer - 1, j, i));
    const float hxx = at(layer, j, i + 1) + at(layer, j, i - 1) - 2.f * v;
    const float hyy = at(layer, j + 1, i) + at(layer, j - 1, i) - 2.f * v;
    const float hss = at(layer + 1, j, i) + at(layer - 1, j, i) - 2.f * v;
    const float hxy = 0.25f * (at(layer, j + 1, i + 1) - at(layer, j + 1, i - 1) - at(layer, j - 1, i + 1) +
                               at(layer, j - 1, i - 1));
    const float hxs = 0.25f * (at(layer + 1, j, i + 1) - at(layer + 1, j, i - 1) - at(layer - 1, j, i + 1) +
                               at(layer - 1, j, i - 1));
    const float hys = 0.25f * (at(layer + 1, j + 1, i) - at(layer + 1, j - 1, i) - at(layer - 1, j + 1, i) +
                               at(layer - 1, j - 1, i));
    // offset = -H^-1 g through the adjugate of the symmetric 3x3 H.
    const float a00 = hyy * hss - hys * hys, a01 = hxs * hys - hxy * hss, a02 = hxy * hys - hxs * hyy;
    const float a11 = hxx * hss - hxs * hxs, a12 = hxy * hxs - hxx * hys, a22 = hxx * hyy - hxy * hxy;
    const float det = hxx * a00 + hxy * a01 + hxs * a02;
    if (!(fabsf(det) > 1e-20f)) return;
    const float ox = -(a00 * gx + a01 * gy + a02 * gs) / det;
    const float oy = -(a01 * gx + a11 * gy + a12 * gs) / det;
    const float os = -(a02 * gx + a12 * gy + a22 * gs) / det;
    if (!(fabsf(ox) <= 1.f && fabsf(oy) <= 1.f && fabsf(os) <= 1.f)) return;

    const float px = (float(i) + ox) * float(step), py = (float(j) + oy) * float(step);
    if (masked) {
      int mx = int(floorf(px + 0.5f)), my = int(floorf(py + 0.5f));
      mx = mx < 0 ? 0 : (mx >= cols ? cols - 1 : mx);
      my = my < 0 ? 0 : (my >= rows ? rows - 1 : my);
      if (mask.ptr(my)[mx] == 0) return;
    }
    const int L = filterSide(octave, layer);
    const BoxDerivatives d = boxDerivatives(sum, i * step, j * step, L, lobeShape(L));

    const int idx = atomicAdd(counter, 1);
    if (idx >= table.cols) return;  // full: counted, so the caller sees how many there were
    table.ptr(kSurfX)[idx] = px;
    table.ptr(kSurfY)[idx] = py;
    table.ptr(kSurfSize)[idx] = float(L) + os * float(6 * step);  // layers lie 6 * step apart
    table.ptr(kSurfResponse)[idx] = v;
    table.ptr(kSurfLaplacian)[idx] = d.dxx + d.dyy > 0 ? 1.f : -1.f;
    table.ptr(kSurfOctave)[idx] = float(octave);
    table.ptr(kSurfAngle)[idx] = -1.f;
  }
};

}  // namespace

cv::Rect surfCandidateSamples(cv::Rect area, int octave, cv::Size grid) {
  if (area.empty()) return cv::Rect();
  const int step = 1 << octave;
  // A keypoint fitted from sample i lies within [(i - 1) * step, (i + 1) * step] and is kept when
  // it rounds into the area: i from x0 / step - 1 up to (x1 - 1) / step + 1.
  const cv::Rect r(area.x / step - 1, area.y / step - 1, (area.br().x - 1) / step - area.x / step + 3,
                   (area.br().y - 1) / step - area.y / step + 3);
  return r & cv::Rect(cv::Point(), grid);
}

cv::Rect surfResponseSamples(cv::Rect area, int octave, cv::Size grid) {
  const cv::Rect c = surfCandidateSamples(area, octave, grid);
  if (c.empty()) return c;
  return cv::Rect(c.x - 1, c.y - 1, c.width + 2, c.height + 2) & cv::Rect(cv::Point(), grid);
}

void surfHessian(const GpuMat& sum, int octave, int layers, GpuMat& responses, Stream& stream) {
  const int grid_w = surfGridSize(sum.cols - 1, octave), grid_h = surfGridSize(sum.rows - 1, octave);
  surfHessian(sum, octave, layers, cv::Rect(0, 0, grid_w, grid_h), responses, stream);
}

void surfHessian(const GpuMat& sum, int octave, int layers, cv::Rect samples, GpuMat& responses, Stream& stream) {
  if (samples.empty()) return;
  const int grid_w = surfGridSize(sum.cols - 1, octave), grid_h = surfGridSize(sum.rows - 1, octave);
  CV_Assert(layers <= kMaxLayers);
  HessianKernel k{sum, octave, 1 << octave, grid_w, grid_h, samples.x, samples.y, samples.br().x, samples.br().y,
                  {}, responses};
  for (int l = 0; l < layers; ++l) k.shapes[l] = lobeShape(filterSide(octave, l));
  launch(dim3(unsigned(divCeil(samples.width, kHessianWidth * kHessianRun)), unsigned(divCeil(samples.height, 8)),
              unsigned(layers)),
         dim3(kHessianWidth, 8), stream, k, "surfHessian");
}

void surfFindMaxima(const GpuMat& sum, const GpuMat& responses, const GpuMat& mask, int octave, int layers,
                    cv::Rect samples, float threshold, GpuMat& table, GpuMat& counter, Stream& stream) {
  if (samples.empty()) return;
  const int grid_w = surfGridSize(sum.cols - 1, octave), grid_h = surfGridSize(sum.rows - 1, octave);
  const MaximaKernel k{sum,
                       responses,
                       PtrStep<unsigned char>(mask.data, mask.step),
                       !mask.empty(),
                       octave,
                       1 << octave,
                       grid_w,
                       grid_h,
                       samples.x,
                       samples.y,
                       samples.br().x,
                       samples.br().y,
                       threshold,
                       table,
                       reinterpret_cast<int*>(counter.data)};
  launch(dim3(unsigned(divCeil(samples.width, 32)), unsigned(divCeil(samples.height, 8)), unsigned(layers - 2)),
         dim3(32, 8), stream, k, "surfFindMaxima");
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
