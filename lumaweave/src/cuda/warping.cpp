/*
 * Implements resize, copyMakeBorder, pyrDown and pyrUp on GpuMat images. Each call checks the type
 * with imageType and derives the output size. It then obtains the output through
 * detail::OutputImage, so dst may be src. The work runs either as the OpenCV CPU function on host
 * views or as a device kernel, and commit() finishes every call.
 */
#include "lumaweave/cuda/warping.hpp"

#include <opencv2/imgproc.hpp>

#include "cuda/backend.hpp"
#include "cuda/output_image.hpp"
#include "cuda/warping_kernels.hpp"

namespace lumaweave {
namespace cuda {

namespace {

// with_32s also admits CV_32S, which only copyMakeBorder uses. CV_8UC3 passes; CV_8UC2 fails on
// its channel count.
bool imageType(int type, bool with_32s) {
  const int depth = CV_MAT_DEPTH(type), cn = CV_MAT_CN(type);
  const bool depth_ok = depth == CV_8U || depth == CV_16S || depth == CV_32F || (with_32s && depth == CV_32S);
  return depth_ok && (cn == 1 || cn == 3 || cn == 4);
}

}  // namespace

void resize(const GpuMat& src, GpuMat& dst, cv::Size dsize, double fx, double fy, int interpolation,
            Stream& stream) {
  CV_Assert(!src.empty());
  if (!imageType(src.type(), false))
    CV_Error(cv::Error::StsUnsupportedFormat, "resize: type must be 8U, 16S or 32F with 1, 3 or 4 channels");
  if (interpolation != cv::INTER_NEAREST && interpolation != cv::INTER_LINEAR && interpolation != cv::INTER_AREA)
    CV_Error(cv::Error::StsBadFlag, "resize: interpolation must be INTER_NEAREST, INTER_LINEAR or INTER_AREA");
  CV_Assert(dsize.width >= 0 && dsize.height >= 0);
  // Sizes and scale factors as cv::resize derives them: fx/fy count only when dsize is empty.
  double inv_scale_x, inv_scale_y;
  cv::Size size = dsize;
  if (dsize.empty()) {
    CV_Assert(fx > 0 && fy > 0);
    // Example: a 100x60 source with fx 0.5 and fy 0.25 gives 50x15.
    size = cv::Size(cv::saturate_cast<int>(src.cols * fx), cv::saturate_cast<int>(src.rows * fy));
    // A product that rounds to 0 fails here; for example fx 0.004 on 100 columns gives width 0.
    CV_Assert(!size.empty());
    inv_scale_x = fx;
    inv_scale_y = fy;
  } else {
    // Example: 100 columns resized to 250 gives an inv_scale_x of 2.5.
    inv_scale_x = double(size.width) / src.cols;
    inv_scale_y = double(size.height) / src.rows;
  }
  const GpuMat in = src;  // src may be dst
  detail::OutputImage out(dst, size, in.type(), {&in}, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(out.get());
    // The original dsize, fx and fy are passed, so OpenCV derives the same size that d already
    // has.
    cv::resize(hostView(in), d, dsize, fx, fy, interpolation);
  } else if (size == in.size()) {
    in.copyTo(out.get(), stream);
  } else {
    kernels::resize(in, out.get(), inv_scale_x, inv_scale_y, interpolation, stream);
  }
  out.commit();
}

void copyMakeBorder(const GpuMat& src, GpuMat& dst, int top, int bottom, int left, int right, int borderType,
                    cv::Scalar value, Stream& stream) {
  CV_Assert(!src.empty());
  if (!imageType(src.type(), true))
    CV_Error(cv::Error::StsUnsupportedFormat,
             "copyMakeBorder: type must be 8U, 16S, 32S or 32F with 1, 3 or 4 channels");
  if (borderType != cv::BORDER_CONSTANT && borderType != cv::BORDER_REPLICATE && borderType != cv::BORDER_REFLECT_101)
    CV_Error(cv::Error::StsBadFlag, "copyMakeBorder: border must be BORDER_CONSTANT, BORDER_REPLICATE or BORDER_REFLECT_101");
  CV_Assert(top >= 0 && bottom >= 0 && left >= 0 && right >= 0);
  const GpuMat in = src;
  // Example: a 10x8 source with top 1, bottom 2, left 3 and right 4 gives a 17x11 output.
  detail::OutputImage out(dst, cv::Size(in.cols + left + right, in.rows + top + bottom), in.type(), {&in}, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(out.get());
    // Isolated: like the device path, a ROI never reads the pixels around it.
    cv::copyMakeBorder(hostView(in), d, top, bottom, left, right, borderType | cv::BORDER_ISOLATED, value);
  } else {
    // Only top and left are passed; the output's size already carries bottom and right.
    kernels::copyMakeBorder(in, out.get(), top, left, borderType, value, stream);
  }
  out.commit();
}

void pyrDown(const GpuMat& src, GpuMat& dst, Stream& stream) {
  CV_Assert(!src.empty());
  if (!imageType(src.type(), false))
    CV_Error(cv::Error::StsUnsupportedFormat, "pyrDown: type must be 8U, 16S or 32F with 1, 3 or 4 channels");
  const GpuMat in = src;
  // Halves rounded up; for example 7 columns give 4.
  detail::OutputImage out(dst, cv::Size((in.cols + 1) / 2, (in.rows + 1) / 2), in.type(), {&in}, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(out.get());
    // Passing d.size() pins OpenCV's output to the size allocated above.
    cv::pyrDown(hostView(in), d, d.size(), cv::BORDER_DEFAULT);
  } else {
    kernels::pyrDown(in, out.get(), stream);
  }
  out.commit();
}

void pyrUp(const GpuMat& src, GpuMat& dst, Stream& stream) {
  CV_Assert(!src.empty());
  if (!imageType(src.type(), false))
    CV_Error(cv::Error::StsUnsupportedFormat, "pyrUp: type must be 8U, 16S or 32F with 1, 3 or 4 channels");
  const GpuMat in = src;
  // Exactly twice the source in each direction; for example 7 columns give 14.
  detail::OutputImage out(dst, cv::Size(in.cols * 2, in.rows * 2), in.type(), {&in}, stream);
  if (detail::useOpenCV()) {
    cv::Mat d = hostView(out.get());
    cv::pyrUp(hostView(in), d, d.size(), cv::BORDER_DEFAULT);
  } else {
    kernels::pyrUp(in, out.get(), stream);
  }
  out.commit();
}

}  // namespace cuda
}  // namespace lumaweave
