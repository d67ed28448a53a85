// Moving images and masks between the panorama and a pair's seam window, and writing the cut
// back into the full masks.
#include <stdexcept>

#include "lumaweave/gpu_seam_finder.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::PtrStepSz;
using seam::view;

template <typename T> struct CopySubimageWithBorderKernel {
  PtrStepSz<T> src;
  mutable PtrStepSz<T> dst;
  int2 tldiff;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    const int sx = x + tldiff.x, sy = y + tldiff.y;
    if (sx >= 0 && sy >= 0 && sx < src.cols && sy < src.rows) dst(y, x) = src(sy, sx);
  }
};

struct ProcessPrevSeamKernel {
  PtrStepSz<int> submask, seamMask;
  mutable PtrStepSz<int> prevsubmask;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= seamMask.cols || y >= seamMask.rows) return;
    if (seamMask(y, x) != 0) prevsubmask(y, x) = submask(y, x);
  }
};

LW_HOST_DEVICE inline bool inside(const PtrStepSz<int>& m, int x, int y) {
  return x >= 0 && y >= 0 && x < m.cols && y < m.rows;
}

// Overlap pixel (x, y) is window pixel (x + gap, y + gap); the image that loses it is cleared in
// its full mask, the winner keeps its value.
struct UpdateMasksKernel7 {
  PtrStepSz<int> labels;
  mutable PtrStepSz<int> mask1, mask2;
  PtrStepSz<int> submask1, submask2;
  mutable PtrStepSz<int> prevmask1, prevmask2;
  int2 tldiff1, tldiff2, size;
  int gap;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= size.x || y >= size.y) return;
    const int wx = x + gap, wy = y + gap;
    if (!inside(labels, wx, wy)) return;
    const bool first = labels(wy, wx) != 0;
    const int x1 = x + tldiff1.x, y1 = y + tldiff1.y, x2 = x + tldiff2.x, y2 = y + tldiff2.y;
    if (first && inside(mask2, x2, y2)) mask2(y2, x2) = 0;
    if (!first && inside(mask1, x1, y1)) mask1(y1, x1) = 0;
    prevmask1(wy, wx) = first ? submask1(wy, wx) : 0;
    prevmask2(wy, wx) = first ? 0 : submask2(wy, wx);
  }
};

struct UpdateMasksKernel3 {
  PtrStepSz<int> labels;
  mutable PtrStepSz<int> mask1, mask2;
  int2 tldiff1, tldiff2, size;
  int gap;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= size.x || y >= size.y || !inside(labels, x + gap, y + gap)) return;
    const bool first = labels(y + gap, x + gap) != 0;
    const int x1 = x + tldiff1.x, y1 = y + tldiff1.y, x2 = x + tldiff2.x, y2 = y + tldiff2.y;
    if (first && inside(mask2, x2, y2)) mask2(y2, x2) = 0;
    if (!first && inside(mask1, x1, y1)) mask1(y1, x1) = 0;
  }
};

void requireInts(const GpuMat& m, const char* what) {
  if (m.type() != CV_32S) throw std::invalid_argument(std::string(what) + " expects CV_32S GpuMat masks.");
}

}  // namespace

void copySubimageWithBorder(const GpuMat& src, GpuMat& dst, cv::Rect roi, cv::Point tl, cuda::Stream& s) {
  if (src.type() != CV_32FC3 && src.type() != CV_32S)
    throw std::invalid_argument("copySubimageWithBorder expects either CV_32FC3 or CV_32S GpuMat types.");
  CV_Assert(roi.width >= 0 && roi.height >= 0);
  if (dst.data == src.data) dst = GpuMat();  // never copy into the source itself
  dst.create(roi.height, roi.width, src.type());
  dst.setTo(cv::Scalar::all(0), s);
  const int2 tldiff = make_int2(roi.x - tl.x, roi.y - tl.y);
  const dim3 grid = seam::imageGrid(dst.cols, dst.rows);
  if (src.type() == CV_32FC3)
    cuda::launch(grid, seam::kImageBlock, s, CopySubimageWithBorderKernel<float3>{view<float3>(src), view<float3>(dst), tldiff},
                 "copySubimageWithBorderKernel");
  else
    cuda::launch(grid, seam::kImageBlock, s, CopySubimageWithBorderKernel<int>{view<int>(src), view<int>(dst), tldiff},
                 "copySubimageWithBorderKernel");
}

void processPrevSeam(GpuMat& submask1, GpuMat& submask2, GpuMat& seamMask, GpuMat& prevsubmask1,
                     GpuMat& prevsubmask2, cuda::Stream& s) {
  for (const GpuMat* m : {&submask1, &submask2, &seamMask, &prevsubmask1, &prevsubmask2}) {
    requireInts(*m, "processPrevSeam");
    CV_Assert(m->size() == seamMask.size());
  }
  const dim3 grid = seam::imageGrid(seamMask.cols, seamMask.rows);
  cuda::launch(grid, seam::kImageBlock, s,
               ProcessPrevSeamKernel{view<int>(submask1), view<int>(seamMask), view<int>(prevsubmask1)},
               "processPrevSeamKernel");
  cuda::launch(grid, seam::kImageBlock, s,
               ProcessPrevSeamKernel{view<int>(submask2), view<int>(seamMask), view<int>(prevsubmask2)},
               "processPrevSeamKernel");
}

void updateMasks(GpuMat& labels, GpuMat& mask1, GpuMat& mask2, GpuMat& submask1, GpuMat& submask2,
                 GpuMat& prevmask1, GpuMat& prevmask2, cv::Rect roi, cv::Point tl1, cv::Point tl2, int gap,
                 cuda::Stream& stream) {
  for (const GpuMat* m : {&labels, &mask1, &mask2, &submask1, &submask2, &prevmask1, &prevmask2})
    requireInts(*m, "updateMasks");
  for (const GpuMat* m : {&submask1, &submask2, &prevmask1, &prevmask2}) CV_Assert(m->size() == labels.size());
  const int2 d1 = make_int2(roi.x - tl1.x, roi.y - tl1.y), d2 = make_int2(roi.x - tl2.x, roi.y - tl2.y);
  cuda::launch(seam::imageGrid(roi.width, roi.height), seam::kImageBlock, stream,
               UpdateMasksKernel7{view<int>(labels), view<int>(mask1), view<int>(mask2), view<int>(submask1),
                                  view<int>(submask2), view<int>(prevmask1), view<int>(prevmask2), d1, d2,
                                  make_int2(roi.width, roi.height), gap},
               "updateMasksKernel");
}

void updateMasks(GpuMat& labels, GpuMat& mask1, GpuMat& mask2, cv::Rect roi, cv::Point tl1, cv::Point tl2, int gap) {
  for (const GpuMat* m : {&labels, &mask1, &mask2}) requireInts(*m, "updateMasks");
  const int2 d1 = make_int2(roi.x - tl1.x, roi.y - tl1.y), d2 = make_int2(roi.x - tl2.x, roi.y - tl2.y);
  cuda::launch(seam::imageGrid(roi.width, roi.height), seam::kImageBlock, cuda::Stream::Null(),
               UpdateMasksKernel3{view<int>(labels), view<int>(mask1), view<int>(mask2), d1, d2,
                                  make_int2(roi.width, roi.height), gap},
               "updateMasksKernel");
}

}  // namespace lumaweave
