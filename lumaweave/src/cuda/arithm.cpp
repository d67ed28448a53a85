/*
 * Implements element-wise arithmetic, comparison, channel split and merge, and reductions on
 * GpuMat. Each operation has two paths. When detail::useOpenCV() holds, device memory is viewed on
 * the host through hostView and the matching OpenCV call does the work; otherwise a kernel runs on
 * the given stream. Every entry point first validates its inputs and keeps its own handles to
 * them, because dst may be one of them and preparing dst may change it. Results go either straight
 * into dst or through detail::OutputImage, which is committed after the work.
 */
#include "lumaweave/cuda/arithm.hpp"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cuda/arithm_kernels.hpp"
#include "cuda/backend.hpp"
#include "cuda/output_image.hpp"

namespace lumaweave {
namespace cuda {

namespace {

using kernels::ElementOp;

// Unsigned 8-bit, signed 16-bit, signed 32-bit and float only; 16U, 8S and 64F fail the assertions
// that use this.
bool supportedDepth(int depth) {
  return depth == CV_8U || depth == CV_16S || depth == CV_32S || depth == CV_32F;
}

void checkSource(const GpuMat& src) {
  CV_Assert(!src.empty());
  CV_Assert(supportedDepth(src.depth()) && src.channels() <= 4);
}

void checkPair(const GpuMat& src1, const GpuMat& src2) {
  checkSource(src1);
  // The second operand must match the first in size and full type, channel count included.
  CV_Assert(src2.size() == src1.size() && src2.type() == src1.type());
}

void checkMask(const GpuMat& mask, cv::Size size) {
  // An empty mask selects every pixel; a non-empty one must be one byte per pixel of the same
  // size.
  if (!mask.empty()) CV_Assert(mask.type() == CV_8UC1 && mask.size() == size);
}

int destinationType(const GpuMat& src, int dtype) {
  // A negative dtype keeps the source depth. Any channel count in dtype is ignored, so CV_32FC3
  // asked of a 1-channel source gives CV_32FC1.
  const int depth = dtype < 0 ? src.depth() : CV_MAT_DEPTH(dtype);
  CV_Assert(supportedDepth(depth));
  return CV_MAKETYPE(depth, src.channels());
}

// Element-wise kernels read and write an element in the same thread, so dst may be an input
// itself; any other overlap would let one element's write reach another's read: copy that input.
GpuMat readable(const GpuMat& in, const GpuMat& dst, Stream& stream) {
  // Same pointer, row pitch and element size means an exact element-for-element alias, which the
  // per-thread kernels tolerate.
  const bool same = in.data == dst.data && in.step == dst.step && in.elemSize() == dst.elemSize();
  // A partial overlap, such as dst being the same memory shifted by one row, makes a copy enqueued
  // on the same stream ahead of the operation.
  if (same || !detail::sharesMemory(in, dst)) return in;
  GpuMat copy;
  in.copyTo(copy, stream);
  return copy;
}

// Allocates dst; a masked operation on a new dst starts from 0 as OpenCV's does.
void prepareDestination(GpuMat& dst, cv::Size size, int type, bool masked, Stream& stream) {
  // True when dst does not already have this size and type; a reused dst keeps its old pixels
  // outside the mask, as OpenCV does.
  const bool fresh = dst.size() != size || dst.type() != type;
  dst.create(size, type);
  // Zeroed only when masked, since an unmasked operation writes every element anyway.
  if (fresh && masked) dst.setTo(cv::Scalar::all(0), stream);
}

cv::_InputArray hostMask(const GpuMat& mask, cv::Mat& view) {
  // The view is stored in the caller's Mat so that the returned array refers to memory that
  // outlives this call.
  if (mask.empty()) return cv::noArray();
  view = hostView(mask);
  return view;
}

// add / subtract / multiply / absdiff with a second image.
void binary(ElementOp op, const GpuMat& src1, const GpuMat& src2, GpuMat& dst, const GpuMat& mask, double scale,
            int dtype, Stream& stream) {
  checkPair(src1, src2);
  checkMask(mask, src1.size());
  const int type = destinationType(src1, dtype);
  // Taken before prepareDestination, which may resize dst while dst is src1, src2 or the mask.
  const GpuMat a0 = src1, b0 = src2, m = mask;  // dst may be one of them
  prepareDestination(dst, a0.size(), type, !m.empty(), stream);
  // Overlap is judged only after dst has its final size and address, against the memory the result
  // will occupy.
  const GpuMat a = readable(a0, dst, stream), b = readable(b0, dst, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(dst), mv;
    const cv::Mat ha = hostView(a), hb = hostView(b);
    switch (op) {
      case ElementOp::Add: cv::add(ha, hb, d, hostMask(m, mv), CV_MAT_DEPTH(type)); break;
      case ElementOp::Subtract: cv::subtract(ha, hb, d, hostMask(m, mv), CV_MAT_DEPTH(type)); break;
      // Multiply has no mask: each product is scaled by scale, then saturated to the destination
      // depth.
      case ElementOp::Multiply: cv::multiply(ha, hb, d, scale, CV_MAT_DEPTH(type)); break;
      // absdiff keeps the source type because its wrapper passes dtype -1.
      case ElementOp::AbsDiff: cv::absdiff(ha, hb, d); break;
    }
  } else {
    kernels::elementwise(op, a, b, dst, m.empty() ? nullptr : &m, scale, stream);
  }
}

void withScalar(ElementOp op, const GpuMat& src1, cv::Scalar src2, GpuMat& dst, const GpuMat& mask, double scale,
                int dtype, Stream& stream) {
  checkSource(src1);
  checkMask(mask, src1.size());
  const int type = destinationType(src1, dtype);
  const GpuMat a0 = src1, m = mask;
  prepareDestination(dst, a0.size(), type, !m.empty(), stream);
  const GpuMat a = readable(a0, dst, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(dst), mv;
    const cv::Mat ha = hostView(a);
    switch (op) {
      case ElementOp::Add: cv::add(ha, src2, d, hostMask(m, mv), CV_MAT_DEPTH(type)); break;
      case ElementOp::Subtract: cv::subtract(ha, src2, d, hostMask(m, mv), CV_MAT_DEPTH(type)); break;
      case ElementOp::Multiply: cv::multiply(ha, src2, d, scale, CV_MAT_DEPTH(type)); break;
      // The host path refuses a scalar absdiff; the wrappers in this file pass AbsDiff only with
      // two images.
      case ElementOp::AbsDiff: CV_Error(cv::Error::StsNotImplemented, "absdiff with a scalar");
    }
  } else {
    kernels::elementwiseScalar(op, a, src2, dst, m.empty() ? nullptr : &m, scale, stream);
  }
}

void checkCmpop(int cmpop) {
  CV_Assert(cmpop == cv::CMP_EQ || cmpop == cv::CMP_GT || cmpop == cv::CMP_GE || cmpop == cv::CMP_LT ||
            cmpop == cv::CMP_LE || cmpop == cv::CMP_NE);
}

void checkSingleChannel(const GpuMat& src) {
  checkSource(src);
  CV_Assert(src.channels() == 1);
}

}  // namespace

// ------------------------------------------------------------------------------ element-wise
void add(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, const GpuMat& mask, int dtype, Stream& stream) {
  binary(ElementOp::Add, src1, src2, dst, mask, 1.0, dtype, stream);
}
void add(const GpuMat& src1, cv::Scalar src2, GpuMat& dst, const GpuMat& mask, int dtype, Stream& stream) {
  withScalar(ElementOp::Add, src1, src2, dst, mask, 1.0, dtype, stream);
}
void subtract(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, const GpuMat& mask, int dtype, Stream& stream) {
  binary(ElementOp::Subtract, src1, src2, dst, mask, 1.0, dtype, stream);
}
void subtract(const GpuMat& src1, cv::Scalar src2, GpuMat& dst, const GpuMat& mask, int dtype, Stream& stream) {
  withScalar(ElementOp::Subtract, src1, src2, dst, mask, 1.0, dtype, stream);
}
void multiply(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, double scale, int dtype, Stream& stream) {
  binary(ElementOp::Multiply, src1, src2, dst, GpuMat(), scale, dtype, stream);
}
void multiply(const GpuMat& src1, cv::Scalar src2, GpuMat& dst, double scale, int dtype, Stream& stream) {
  withScalar(ElementOp::Multiply, src1, src2, dst, GpuMat(), scale, dtype, stream);
}
void absdiff(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, Stream& stream) {
  binary(ElementOp::AbsDiff, src1, src2, dst, GpuMat(), 1.0, -1, stream);
}

void compare(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, int cmpop, Stream& stream) {
  checkPair(src1, src2);
  checkCmpop(cmpop);
  const GpuMat a0 = src1, b0 = src2;
  // The result is 8-bit with the source's channel count; on the OpenCV path a true comparison
  // writes 255 and a false one 0.
  dst.create(a0.size(), CV_MAKETYPE(CV_8U, a0.channels()));
  const GpuMat a = readable(a0, dst, stream), b = readable(b0, dst, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(dst);
    cv::compare(hostView(a), hostView(b), d, cmpop);
  } else {
    kernels::compare(a, b, dst, cmpop, stream);
  }
}

void compare(const GpuMat& src1, cv::Scalar src2, GpuMat& dst, int cmpop, Stream& stream) {
  // Only src2[0] is compared, so the source must have a single channel.
  checkSingleChannel(src1);
  checkCmpop(cmpop);
  const GpuMat a0 = src1;
  dst.create(a0.size(), CV_8UC1);
  const GpuMat a = readable(a0, dst, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(dst);
    cv::compare(hostView(a), src2[0], d, cmpop);
  } else {
    kernels::compareScalar(a, src2[0], dst, cmpop, stream);
  }
}

// ------------------------------------------------------------------------------ channels
void split(const GpuMat& src, std::vector<GpuMat>& dst, Stream& stream) {
  CV_Assert(!src.empty() && src.channels() <= 4);
  const GpuMat in = src;  // dst may hold src itself
  const std::size_t cn = std::size_t(in.channels());
  dst.resize(cn);
  std::vector<detail::OutputImage> planes;
  // Reserving first keeps the vector from reallocating while OutputImage objects are added.
  planes.reserve(cn);
  std::vector<GpuMat> out;
  for (std::size_t c = 0; c < cn; ++c) {
    // Each plane is told that in is an input it must not disturb.
    planes.emplace_back(dst[c], in.size(), CV_MAKETYPE(in.depth(), 1), std::initializer_list<const GpuMat*>{&in},
                        stream);
    out.push_back(planes.back().get());
  }
  if (detail::useOpenCV()) {
    std::vector<cv::Mat> views;
    for (const GpuMat& p : out) views.push_back(hostView(p));
    cv::split(hostView(in), views.data());
  } else {
    kernels::split(in, out.data(), stream);
  }
  // Planes are committed only once every plane has been written.
  for (detail::OutputImage& p : planes) p.commit();
}

void merge(const std::vector<GpuMat>& src, GpuMat& dst, Stream& stream) {
  // One to four single-channel planes of one size and depth; the output gets as many channels as
  // there are planes.
  CV_Assert(!src.empty() && src.size() <= 4);
  const std::vector<GpuMat> in = src;  // dst may be one of them
  for (const GpuMat& p : in) {
    CV_Assert(!p.empty() && p.channels() == 1);
    CV_Assert(p.size() == in[0].size() && p.depth() == in[0].depth());
  }
  const int n = int(in.size());
  const GpuMat* p0 = &in[0];
  // The inputs are passed as four pointers, null where there are fewer planes.
  detail::OutputImage out(dst, in[0].size(), CV_MAKETYPE(in[0].depth(), n),
                          {p0, n > 1 ? p0 + 1 : nullptr, n > 2 ? p0 + 2 : nullptr, n > 3 ? p0 + 3 : nullptr}, stream);
  if (detail::useOpenCV()) {
    std::vector<cv::Mat> views;
    for (const GpuMat& p : in) views.push_back(hostView(p));
    cv::Mat d = hostView(out.get());
    cv::merge(views.data(), views.size(), d);
  } else {
    kernels::merge(in.data(), n, out.get(), stream);
  }
  out.commit();
}

// ------------------------------------------------------------------------------ reductions
namespace {

// cv::sum takes no mask; under one the host path sums through cv::mean, whose division is
// undone here (exactly, after rounding, for integer data).
cv::Scalar hostSum(const GpuMat& src, const GpuMat& mask) {
  if (mask.empty()) return cv::sum(hostView(src));
  const cv::Mat m = hostView(mask);
  const int count = cv::countNonZero(m);
  // No selected pixels means a zero sum.
  if (count == 0) return cv::Scalar();
  // Example: a mask covering values 1, 2 and 2 gives mean 5/3; times 3 that is 4.999..., which the
  // rounding below turns back into 5.
  cv::Scalar s = cv::mean(hostView(src), m) * double(count);
  if (src.depth() != CV_32F)
    for (int c = 0; c < 4; ++c) s[c] = std::round(s[c]);
  return s;
}

}  // namespace

void calcSum(const GpuMat& src, GpuMat& dst, const GpuMat& mask, Stream& stream) {
  checkSource(src);
  checkMask(mask, src.size());
  const GpuMat in = src, m = mask;
  // The result is a 1x1 image of doubles, one channel per source channel.
  detail::OutputImage out(dst, cv::Size(1, 1), CV_MAKETYPE(CV_64F, in.channels()), {&in, &m}, stream);
  if (detail::useOpenCV()) {
    const cv::Scalar s = hostSum(in, m);
    double* d = hostView(out.get()).ptr<double>();
    // Only the source's channels are written, although the Scalar holds four.
    for (int c = 0; c < in.channels(); ++c) d[c] = s[c];
  } else {
    kernels::calcSum(in, out.get(), m.empty() ? nullptr : &m, stream);
  }
  out.commit();
}

cv::Scalar sum(const GpuMat& src, const GpuMat& mask) {
  checkSource(src);
  checkMask(mask, src.size());
  // The device path computes into a per-thread result image and downloads it to return a Scalar.
  if (detail::useOpenCV()) return hostSum(src, mask);
  thread_local GpuMat d;  // the result kept per thread, like the scratch images: a sum per frame allocates nothing
  calcSum(src, d, mask);
  cv::Mat h;
  d.download(h);
  cv::Scalar s;
  // Channels the source lacks stay 0 in the returned Scalar.
  for (int c = 0; c < src.channels(); ++c) s[c] = h.ptr<double>()[c];
  return s;
}

void integral(const GpuMat& src, GpuMat& sum, Stream& stream) {
  CV_Assert(!src.empty() && src.type() == CV_8UC1);
  const GpuMat in = src;
  // One larger in each dimension, with a zero first row and column. A 4096x2048 all-255 image
  // totals 2139095040, just under the 32-bit signed limit 2147483647.
  detail::OutputImage out(sum, cv::Size(in.cols + 1, in.rows + 1), CV_32SC1, {&in}, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(out.get());
    cv::integral(hostView(in), d, CV_32S);
  } else {
    kernels::integral(in, out.get(), stream);
  }
  out.commit();
}

void countNonZero(const GpuMat& src, GpuMat& dst, Stream& stream) {
  checkSingleChannel(src);
  const GpuMat in = src;
  // A 1x1 CV_32S count stays on the device; the overload below downloads it.
  detail::OutputImage out(dst, cv::Size(1, 1), CV_32SC1, {&in}, stream);
  if (detail::useOpenCV()) {
    hostView(out.get()).at<int>(0, 0) = cv::countNonZero(hostView(in));
  } else {
    kernels::countNonZero(in, out.get(), stream);
  }
  out.commit();
}

int countNonZero(const GpuMat& src) {
  checkSingleChannel(src);
  if (detail::useOpenCV()) return cv::countNonZero(hostView(src));
  // Unlike sum, this uses a fresh result image on each call.
  GpuMat d;
  countNonZero(src, d);
  cv::Mat h;
  d.download(h);
  return h.at<int>(0, 0);
}

void findMinMax(const GpuMat& src, GpuMat& dst, const GpuMat& mask, Stream& stream) {
  checkSingleChannel(src);
  checkMask(mask, src.size());
  const GpuMat in = src, m = mask;
  // Element 0 holds the minimum and element 1 the maximum, both as doubles.
  detail::OutputImage out(dst, cv::Size(2, 1), CV_64FC1, {&in, &m}, stream);
  if (detail::useOpenCV()) {
    cv::Mat mv;
    double* d = hostView(out.get()).ptr<double>();
    // No locations are requested; a non-empty mask limits the search to selected pixels.
    cv::minMaxLoc(hostView(in), &d[0], &d[1], nullptr, nullptr, hostMask(m, mv));
  } else {
    kernels::findMinMax(in, out.get(), m.empty() ? nullptr : &m, stream);
  }
  out.commit();
}

void minMax(const GpuMat& src, double* minVal, double* maxVal, const GpuMat& mask) {
  checkSingleChannel(src);
  checkMask(mask, src.size());
  double lo = 0, hi = 0;
  if (detail::useOpenCV()) {
    cv::Mat mv;
    cv::minMaxLoc(hostView(src), &lo, &hi, nullptr, nullptr, hostMask(mask, mv));
  } else {
    GpuMat d;
    findMinMax(src, d, mask);
    cv::Mat h;
    d.download(h);
    lo = h.at<double>(0, 0);
    hi = h.at<double>(0, 1);
  }
  // Either pointer may be null to skip that value.
  if (minVal) *minVal = lo;
  if (maxVal) *maxVal = hi;
}

}  // namespace cuda
}  // namespace lumaweave
