// Remap tables in fixed point (OpenCV's CV_16SC2 + CV_16UC1 form): the conversion from float
// maps, done once when the tables are built, and the remap that reads them every frame. The
// positions are those the float remap snaps to (1/32 pixel), so both give the same pixels.
#include <opencv2/imgproc.hpp>

#include "cuda/kernel_support.cuh"
#include "cuda/kernels.hpp"
#include "cuda/launch.cuh"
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

template <typename E, int CN> struct RemapFixedKernel {
  RemapSource<E, CN> source;
  mutable PtrStepSz<E> dst;
  PtrStep<short> map1;
  PtrStep<unsigned short> map2;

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
  }
};

template <typename E, int CN> void remapFixedAs(const GpuMat& src, GpuMat& dst, const GpuMat& map1,
                                                const GpuMat& map2, int border_mode, cv::Scalar bv, Stream& stream) {
  RemapFixedKernel<E, CN> k{{view<E>(src), border_mode == cv::BORDER_REPLICATE, {}},
                            view<E>(dst),
                            PtrStep<short>(reinterpret_cast<short*>(map1.data), map1.step),
                            PtrStep<unsigned short>(reinterpret_cast<unsigned short*>(map2.data), map2.step)};
  for (int c = 0; c < 4; ++c) k.source.border[c] = float(pixel::saturate<E>(bv[c]));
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

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
