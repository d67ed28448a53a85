// Inspection kernels: views of masks, seams, differences and raw device arrays. Nothing in the
// library calls them; they exist to look at what a solve did.
#include <stdexcept>

#include "lumaweave/gpu_seam_finder.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::PtrStepSz;
using seam::view;

struct UpdatePrevMaskRowKernel {
  PtrStepSz<int> submask, src;
  mutable PtrStepSz<int> dst;
  int border;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    bool near = false;  // a first-to-second change of submask within border columns
    const int from = x - border - 1 < 0 ? 0 : x - border - 1;
    for (int c = from; c + 1 < submask.cols && c <= x + border && !near; ++c)
      near = submask(y, c) != 0 && submask(y, c + 1) == 0;
    dst(y, x) = near && x < src.cols && y < src.rows ? src(y, x) : 0;
  }
};

struct StitchKernel {
  PtrStepSz<uchar3> subimg1, subimg2;
  PtrStepSz<unsigned char> submask1, submask2;
  mutable PtrStepSz<uchar3> output;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= output.cols || y >= output.rows) return;
    const bool a = submask1(y, x) != 0, b = submask2(y, x) != 0;
    uchar3 black;
    black.x = black.y = black.z = 0;
    uchar3 red = black;
    red.z = 255;
    output(y, x) = a && b ? red : a ? subimg1(y, x) : b ? subimg2(y, x) : black;
  }
};

struct DiffKernel {
  PtrStepSz<float3> src1, src2, src3, src4;
  mutable PtrStepSz<float> dst;
  LW_HOST_DEVICE static float dist(float3 a, float3 b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
  }
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    dst(y, x) = dist(src1(y, x), src2(y, x)) + dist(src3(y, x), src4(y, x));
  }
};

struct SignKernel {
  const int* src;
  mutable PtrStepSz<float3> dst;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    const int v = src[y * dst.cols + x];
    float3 c;
    c.x = 0.f;
    c.y = v > 0 ? 1.f : 0.f;  // positive green, negative red (BGR)
    c.z = v < 0 ? 1.f : 0.f;
    dst(y, x) = c;
  }
};

template <typename T> struct NotKernel {
  PtrStepSz<T> src;
  mutable PtrStepSz<T> dst;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    dst(y, x) = src(y, x) != 0 ? T(0) : T(255);
  }
};

struct GetAsGpuMatKernel {
  int* src;
  mutable PtrStepSz<int> dst;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= dst.cols || y >= dst.rows) return;
    dst(y, x) = src[y * dst.cols + x];
  }
};

}  // namespace

void updatePrevMask(GpuMat& submask, const GpuMat& src, GpuMat& dst, int border) {
  CV_Assert(submask.type() == CV_32S && src.type() == CV_32S && dst.type() == CV_32S && !dst.empty());
  cuda::launch(seam::imageGrid(dst.cols, dst.rows), seam::kImageBlock, cuda::Stream::Null(),
               UpdatePrevMaskRowKernel{view<int>(submask), view<int>(src), view<int>(dst), border},
               "updatePrevMaskRowKernel");
  seam::waitForWork();
}

void drawSeam(GpuMat& subimg1, GpuMat& subimg2, GpuMat& submask1, GpuMat& submask2, GpuMat& output) {
  CV_Assert(subimg1.type() == CV_8UC3 && subimg2.type() == CV_8UC3 && submask1.type() == CV_8U &&
            submask2.type() == CV_8U);
  CV_Assert(subimg2.size() == subimg1.size() && submask1.size() == subimg1.size() && submask2.size() == subimg1.size());
  output.create(subimg1.size(), subimg1.type());
  cuda::launch(seam::imageGrid(output.cols, output.rows), seam::kImageBlock, cuda::Stream::Null(),
               StitchKernel{view<uchar3>(subimg1), view<uchar3>(subimg2), view<unsigned char>(submask1),
                            view<unsigned char>(submask2), view<uchar3>(output)},
               "stitchKernel");
  seam::waitForWork();
}

void diffImages(const GpuMat& src1, const GpuMat& src2, const GpuMat& src3, const GpuMat& src4, GpuMat& dst) {
  for (const GpuMat* m : {&src1, &src2, &src3, &src4}) CV_Assert(m->type() == CV_32FC3 && m->size() == src1.size());
  dst.create(src1.size(), CV_32F);
  cuda::launch(seam::imageGrid(dst.cols, dst.rows), seam::kImageBlock, cuda::Stream::Null(),
               DiffKernel{view<float3>(src1), view<float3>(src2), view<float3>(src3), view<float3>(src4),
                          view<float>(dst)},
               "diffKernel");
  seam::waitForWork();
}

void sign(int* src, GpuMat& dst, int rows, int cols) {
  dst.create(rows, cols, CV_32FC3);
  cuda::launch(seam::imageGrid(cols, rows), seam::kImageBlock, cuda::Stream::Null(), SignKernel{src, view<float3>(dst)},
               "signKernel");
}

void _not(const GpuMat& src, GpuMat& dst) {
  dst.create(src.size(), src.type());
  const dim3 grid = seam::imageGrid(src.cols, src.rows);
  if (src.type() == CV_8U)
    cuda::launch(grid, seam::kImageBlock, cuda::Stream::Null(),
                 NotKernel<unsigned char>{view<unsigned char>(src), view<unsigned char>(dst)}, "notKernel");
  else if (src.type() == CV_32S)
    cuda::launch(grid, seam::kImageBlock, cuda::Stream::Null(), NotKernel<int>{view<int>(src), view<int>(dst)},
                 "notKernel");
  else
    throw std::invalid_argument("not expects either CV_8U or CV_32S GpuMat types.");
}

void getAsGpuMat(int* src, GpuMat& dst, int rows, int cols) {
  dst.create(rows, cols, CV_32S);
  cuda::launch(seam::imageGrid(cols, rows), seam::kImageBlock, cuda::Stream::Null(),
               GetAsGpuMatKernel{src, view<int>(dst)}, "getAsGpuMatKernel");
}

}  // namespace lumaweave
