/*
 * Runs the multi-band blend as a chain of stock matrix operations on one stream. feedSteps turns
 * one input into a Laplacian pyramid, and blendSteps accumulates several such pyramids under their
 * weight pyramids, normalises them, collapses the result and converts it to 8 bits. Every image's
 * pyramid must be fed before blendSteps reads pyrs and weights by image index. The caller
 * allocates BlendStepsOutput's buffers: levels and weights need bands + 1 entries and ups needs at
 * least bands.
 */
#include "blend/multiband_steps.hpp"

#include "lumaweave/cuda/arithm.hpp"
#include "lumaweave/cuda/warping.hpp"
#include "lumaweave/fast_blenders.hpp"

namespace lumaweave {
namespace detail {

namespace blendk = cv::cuda::device::blend;

void feedSteps(const cuda::GpuMat& src, const cv::Vec4i& border, cuda::GpuMat& bordered,
               std::vector<cuda::GpuMat>& pyr, std::vector<cuda::GpuMat>& ups, cuda::Stream& stream) {
  // 8-bit three-channel input goes through the scratch image so it can be widened to CV_16S, which
  // lets the band differences go negative; other types are bordered straight into pyr[0] and keep
  // their type.
  if (src.type() == CV_8UC3) {
    cuda::copyMakeBorder(src, bordered, border[0], border[1], border[2], border[3], cv::BORDER_REPLICATE,
                         cv::Scalar(), stream);
    bordered.convertTo(pyr[0], CV_16S, stream);
  } else {
    cuda::copyMakeBorder(src, pyr[0], border[0], border[1], border[2], border[3], cv::BORDER_REPLICATE,
                         cv::Scalar(), stream);
  }
  // pyrDown reads pyr[i] before it is overwritten, so this order is required. The last level stays
  // the coarse residual; for example, with three levels pyr[0] and pyr[1] become detail bands and
  // pyr[2] stays a small image.
  for (std::size_t i = 0; i + 1 < pyr.size(); ++i) {
    cuda::pyrDown(pyr[i], pyr[i + 1], stream);
    cuda::pyrUp(pyr[i + 1], ups[i], stream);
    cuda::subtract(pyr[i], ups[i], pyr[i], cuda::GpuMat(), -1, stream);
  }
}

void blendSteps(const std::vector<std::vector<cuda::GpuMat>>& pyrs,
                const std::vector<std::vector<cuda::GpuMat>>& weights, const std::vector<cv::Rect>& rects,
                BlendStepsOutput out, cv::Size size, cuda::GpuMat& dst, cuda::Stream& stream) {
  const int bands = int(out.levels.size()) - 1;
  const bool f32 = out.weights[0].type() == CV_32F;
  for (int i = 0; i <= bands; ++i) {
    // Zeroing is needed because the kernels below add into these buffers rather than overwrite
    // them.
    out.levels[i].setTo(cv::Scalar::all(0), stream);
    out.weights[i].setTo(cv::Scalar::all(0), stream);
  }
  for (std::size_t index = 0; index < pyrs.size(); ++index) {
    for (int i = 0; i <= bands; ++i) {
      const cv::Rect& r = rects[index];
      // Both corners are shifted instead of the size, so edges round the same way as the level
      // grid. For example, x = 3 and width = 5 at level 1 give x = 1, right edge 4, width 3.
      cv::Rect rc(r.x >> i, r.y >> i, (r.x + r.width) >> i, (r.y + r.height) >> i);
      rc.width -= rc.x;
      rc.height -= rc.y;
      cuda::GpuMat level = out.levels[i](rc), weight = out.weights[i](rc);
      if (f32)
        blendk::addSrcWeightGpu32F(pyrs[index][i], weights[index][i], level, weight, rc, stream);
      else
        blendk::addSrcWeightGpu16S(pyrs[index][i], weights[index][i], level, weight, rc, stream);
    }
  }
  for (int i = 0; i <= bands; ++i) {
    const cuda::GpuMat& w = out.weights[i];
    if (f32)
      blendk::normalizeUsingWeightMapGpu32F(w, out.levels[i], w.cols, w.rows, stream);
    else
      blendk::normalizeUsingWeightMapGpu16S(w, out.levels[i], w.cols, w.rows, stream);
  }
  // Collapses coarse to fine: each level is upsampled and added into the next finer one, so level
  // 0 ends up holding the whole image.
  for (int i = bands; i > 0; --i) {
    cuda::pyrUp(out.levels[i], out.ups[i - 1], stream);
    cuda::add(out.levels[i - 1], out.ups[i - 1], out.levels[i - 1], cuda::GpuMat(), -1, stream);
  }
  // Only the top-left `size` region is kept; convertTo to CV_8U saturates out-of-range values.
  out.levels[0](cv::Rect(cv::Point(), size)).convertTo(dst, CV_8U, stream);
}

}  // namespace detail
}  // namespace lumaweave
