/*
 * Runs remap, map conversion and colour conversion on GpuMat images. Each operation validates its
 * arguments and then takes one of two paths: the OpenCV CPU function on host views when
 * detail::useOpenCV() is set, or a device kernel on the stream. remap and cvtColor write through
 * detail::OutputImage, so dst may alias an input, and they must call commit() once the work is
 * queued. convertMaps instead writes straight into map1 and map2, and so refuses outputs that
 * overlap its inputs.
 */
#include <opencv2/imgproc.hpp>

#include "cuda/backend.hpp"
#include "cuda/kernels.hpp"
#include "cuda/output_image.hpp"
#include "lumaweave/cuda/ops.hpp"

namespace lumaweave {
namespace cuda {

void remap(const GpuMat& src, GpuMat& dst, const GpuMat& xmap, const GpuMat& ymap, int interpolation,
           int borderMode, cv::Scalar borderValue, Stream& stream) {
  CV_Assert(!src.empty());
  // Fixed-point maps, a CV_16SC2 map with a CV_16UC1 companion as convertMaps produces them, are
  // accepted only with INTER_LINEAR. Any other pair of maps must both be CV_32FC1.
  const bool fixed = xmap.type() == CV_16SC2;
  CV_Assert(fixed ? ymap.type() == CV_16UC1 && interpolation == cv::INTER_LINEAR
                  : xmap.type() == CV_32FC1 && ymap.type() == CV_32FC1);
  CV_Assert(xmap.size() == ymap.size() && !xmap.empty());
  CV_Assert(src.type() == CV_8UC1 || src.type() == CV_8UC3 || src.type() == CV_8UC4 || src.type() == CV_32FC1);
  CV_Assert(interpolation == cv::INTER_NEAREST || interpolation == cv::INTER_LINEAR);
  CV_Assert(borderMode == cv::BORDER_CONSTANT || borderMode == cv::BORDER_REPLICATE);
  // The local handle keeps referring to the input's buffer even after commit() reassigns dst to
  // the written image.
  const GpuMat in = src;  // src may be dst
  // The maps are listed as inputs too, so a dst that overlaps xmap or ymap also gets a scratch
  // image instead of being overwritten while it is read.
  detail::OutputImage out(dst, xmap.size(), in.type(), {&in, &xmap, &ymap}, stream);
  if (detail::useOpenCV()) {
    // d is a header over the output's memory. The size and type already match, so cv::remap writes
    // into it without reallocating.
    cv::Mat d = hostView(out.get());
    cv::remap(hostView(in), d, hostView(xmap), hostView(ymap), interpolation, borderMode, borderValue);
  } else if (fixed) {
    kernels::remapFixed(in, out.get(), xmap, ymap, borderMode, borderValue, stream);
  } else {
    kernels::remap(in, out.get(), xmap, ymap, interpolation, borderMode, borderValue, stream);
  }
  // Without commit() a scratch result would never reach dst.
  out.commit();
}

void convertMaps(const GpuMat& xmap, const GpuMat& ymap, GpuMat& map1, GpuMat& map2, Stream& stream) {
  CV_Assert(xmap.type() == CV_32FC1 && ymap.type() == CV_32FC1 && xmap.size() == ymap.size() && !xmap.empty());
  // The maps are created before xmap and ymap are read, and there is no scratch path here. An
  // overlapping output would be reallocated or overwritten mid-read, so it is refused.
  CV_Assert(!detail::sharesMemory(map1, xmap) && !detail::sharesMemory(map1, ymap) &&
            !detail::sharesMemory(map2, xmap) && !detail::sharesMemory(map2, ymap));
  map1.create(xmap.size(), CV_16SC2);
  map2.create(xmap.size(), CV_16UC1);
  if (detail::useOpenCV()) {
    cv::Mat m1 = hostView(map1), m2 = hostView(map2);
    // CV_16SC2 with nninterpolation false yields the pair that remap's fixed path accepts.
    cv::convertMaps(hostView(xmap), hostView(ymap), m1, m2, CV_16SC2, false);
  } else {
    kernels::convertMaps(xmap, ymap, map1, map2, stream);
  }
}

void cvtColor(const GpuMat& src, GpuMat& dst, int code, int dcn, Stream& stream) {
  CV_Assert(!src.empty() && src.depth() == CV_8U);
  int scn = 0, dst_cn = 0;
  // Each supported code fixes the source and destination channel counts. For example,
  // COLOR_BGR2RGBA needs a 3-channel source and gives 4 channels; dcn 0 accepts that default.
  switch (code) {
    case cv::COLOR_RGBA2BGR: scn = 4; dst_cn = 3; break;
    case cv::COLOR_BGR2RGBA: scn = 3; dst_cn = 4; break;
    case cv::COLOR_BGR2GRAY: scn = 3; dst_cn = 1; break;
    default: CV_Error(cv::Error::StsBadFlag, "cvtColor: unsupported conversion code");
  }
  CV_Assert(src.channels() == scn && (dcn == 0 || dcn == dst_cn));
  const GpuMat in = src;
  detail::OutputImage out(dst, in.size(), CV_MAKETYPE(CV_8U, dst_cn), {&in}, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(out.get());
    cv::cvtColor(hostView(in), d, code, dst_cn);
  } else {
    kernels::cvtColor(in, out.get(), code, stream);
  }
  out.commit();
}

}  // namespace cuda
}  // namespace lumaweave
