// Masked copy of each image into the output: a hard seam, no transition.
#include <opencv2/core.hpp>

#include "blend/blend_checks.hpp"
#include "lumaweave/fast_blenders.hpp"

namespace lumaweave {

SimpleBlender::SimpleBlender(int num_images) : _num_images(num_images) {}

SimpleBlender::~SimpleBlender() = default;

void SimpleBlender::prepare(const std::vector<cv::Point>& corners, const std::vector<cv::Size>& sizes,
                            const std::vector<cuda::GpuMat>& masks) {
  const std::size_t n = std::size_t(_num_images < 0 ? 0 : _num_images);
  LW_BLEND_ABORT_UNLESS(_num_images >= 0 && corners.size() == n, "corners.size() == _num_images");
  LW_BLEND_ABORT_UNLESS(sizes.size() == n, "sizes.size() == _num_images");
  LW_BLEND_ABORT_UNLESS(masks.size() == n, "masks.size() == _num_images");
  std::vector<cv::Rect> in_rects(n);
  for (std::size_t i = 0; i < n; ++i) in_rects[i] = cv::Rect(corners[i], sizes[i]);
  LW_BLEND_ABORT_UNLESS(_num_images == 2, "_num_images == 2");

  _roi = in_rects[0] | in_rects[1];
  _rects.resize(n);
  _masks.resize(n);
  _images.resize(n);
  _fed.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    _rects[i] = in_rects[i] - _roi.tl();
    LW_BLEND_ABORT_UNLESS(masks[i].size() == sizes[i], "masks[i].size() == sizes[i]");
    // A mask of another type would only fail inside the masked copy of the first blend.
    LW_BLEND_ABORT_UNLESS(masks[i].type() == CV_8UC1, "masks[i].type() == CV_8UC1");
    masks[i].copyTo(_masks[i]);
  }
}

void SimpleBlender::update(const std::vector<cuda::GpuMat>& masks) { update(masks, cuda::Stream::Null()); }

void SimpleBlender::update(const std::vector<cuda::GpuMat>& masks, cuda::Stream& stream) {
  const std::size_t n = std::size_t(_num_images < 0 ? 0 : _num_images);
  LW_BLEND_ABORT_UNLESS(_masks.size() == n, "_masks.size() == _num_images");
  LW_BLEND_ABORT_UNLESS(_rects.size() == n, "_rects.size() == _num_images");
  // Fewer masks than images would read past the caller's vector.
  LW_BLEND_ABORT_UNLESS(masks.size() == n, "masks.size() == _num_images");
  for (std::size_t i = 0; i < n; ++i) {
    LW_BLEND_ABORT_UNLESS(masks[i].size() == _rects[i].size(), "masks[i].size() == _rects[i].size()");
    LW_BLEND_ABORT_UNLESS(masks[i].type() == CV_8UC1, "masks[i].type() == CV_8UC1");
  }
  for (std::size_t i = 0; i < n; ++i) masks[i].copyTo(_masks[i], stream);
}

void SimpleBlender::feed(int index, const cuda::GpuMat& src, cuda::Stream& /*stream*/) {
  LW_BLEND_ABORT_UNLESS(index < _num_images, "index < _num_images");
  // Below: an index that would address outside the vectors, and an image that does not fit
  // its rectangle (it would otherwise be dropped or fail only in blend).
  LW_BLEND_ABORT_UNLESS(index >= 0, "index >= 0");
  LW_BLEND_ABORT_UNLESS(_images.size() == std::size_t(_num_images), "_images.size() == _num_images");
  LW_BLEND_THROW_UNLESS(src.size() == _rects[index].size(), "src.size() == _rects[index].size()");
  // Synchronous copies on the default stream: the result is complete when blend returns.
  src.copyTo(_images[index]);
  _fed[index] = true;
}

void SimpleBlender::blend(cuda::GpuMat& dst, cuda::Stream& /*stream*/) {
  const std::size_t n = std::size_t(_num_images < 0 ? 0 : _num_images);
  LW_BLEND_ABORT_UNLESS(_rects.size() == n, "_rects.size() == _num_images");
  LW_BLEND_ABORT_UNLESS(_masks.size() == n, "_masks.size() == _num_images");
  LW_BLEND_ABORT_UNLESS(_images.size() == n, "_images.size() == _num_images");
  bool all_fed = true;
  for (std::size_t i = 0; i < n; ++i) all_fed = all_fed && _fed[i];
  LW_BLEND_THROW_UNLESS(all_fed, "every image fed since the last blend");
  for (std::size_t i = 1; i < n; ++i)
    LW_BLEND_THROW_UNLESS(_images[i].type() == _images[0].type(), "_images[i].type() == _images[0].type()");

  dst.create(_roi.size(), _images[0].type());
  for (std::size_t i = 0; i < n; ++i) {
    cuda::GpuMat part = dst(_rects[i]);
    _images[i].copyTo(part, _masks[i]);
  }
  _fed.assign(n, false);
}

}  // namespace lumaweave
