// Where the seam ran (one column per window row) and the band around it.
#include "lumaweave/cudaGraphCut.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::PtrStepSz;

// The column where a row passes from the first image (non-zero) to the second; of several such
// places the rightmost, so one stray pixel of the first image does not drag the band away.
struct LocalizeSeamKernel {
  PtrStepSz<int> mask;
  int* seam;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x + 1 >= mask.cols || y >= mask.rows) return;
    if (mask(y, x) != 0 && mask(y, x + 1) == 0) cuda::atomicMax(&seam[y], x + 1);
  }
};

struct UpdatePrevMaskWithSeamKernel {
  PtrStepSz<int> submask;
  const int* seam;
  mutable PtrStepSz<int> dst;
  int border;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    const int s = seam[y];
    const int d = x - s;
    dst(y, x) = s >= 0 && d <= border && -d <= border ? 255 : 0;
  }
};

}  // namespace

void CudaGCGraph::updateSeam(const GpuMat& mask, bool firstFrame) { updateSeam(mask, firstFrame, cuda::Stream::Null()); }

void CudaGCGraph::updateSeam(const GpuMat& mask, bool firstFrame, cuda::Stream& stream) {
  CV_Assert(mask.type() == CV_32S && mask.rows == height);
  if (!allocated_) return;
  const std::size_t n = sizeof(int) * std::size_t(height);
  cuda::memcpyAsync(seam_old, seam, n, cuda::MemcpyDeviceToDevice, stream);
  cuda::memsetAsync(seam, 0xff, n, stream);
  cuda::launch(seam::imageGrid(mask.cols, mask.rows), seam::kImageBlock, stream,
               LocalizeSeamKernel{seam::view<int>(mask), seam}, "localizeSeamKernel");
  if (firstFrame) cuda::memcpyAsync(seam_old, seam, n, cuda::MemcpyDeviceToDevice, stream);
  seamKnown_ = true;
}

void CudaGCGraph::updateSeamMask(const GpuMat& submask, GpuMat& dst, int border) {
  updateSeamMask(submask, dst, border, cuda::Stream::Null());
}

// Every pixel of dst is written, so it needs no clearing first.
void CudaGCGraph::updateSeamMask(const GpuMat& submask, GpuMat& dst, int border, cuda::Stream& stream) {
  CV_Assert(submask.rows == height);
  dst.create(submask.size(), submask.type());
  if (!allocated_) {
    dst.setTo(cv::Scalar::all(0), stream);
    return;
  }
  CV_Assert(dst.type() == CV_32S);
  cuda::launch(seam::imageGrid(dst.cols, dst.rows), seam::kImageBlock, stream,
               UpdatePrevMaskWithSeamKernel{seam::view<int>(submask), seam, seam::view<int>(dst), border},
               "updatePrevMaskWithSeamKernel");
}

}  // namespace lumaweave
