// Laplacian-pyramid blending of the camera pair. Geometry fixes every buffer in prepare, the
// masks fix the weight pyramids in update; a frame only builds the source pyramids (feed) and
// mixes and collapses them (blend), reusing every buffer. On a device each launch costs host
// time, so a frame is 2 x (1 + bands) launches for the feeds and 1 + bands for the blend: feed
// keeps each image's Gaussian pyramid, and blend forms the Laplacian bands where it weighs them
// (multiband_frame.hpp). The host backend runs the same frame step by step through OpenCV's
// functions (multiband_steps.hpp); the bytes are the same.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include "blend/blend_checks.hpp"
#include "blend/multiband_frame.hpp"
#include "blend/multiband_steps.hpp"
#include "cuda/backend.hpp"
#include "cuda/output_image.hpp"
#include "lumaweave/cuda/arithm.hpp"
#include "lumaweave/cuda/warping.hpp"
#include "lumaweave/fast_blenders.hpp"
#include "logging/log.hpp"

namespace lumaweave {

namespace blendk = cv::cuda::device::blend;

FastMultiBandBlender::FastMultiBandBlender(int num_bands, int weight_type)
    : actual_num_bands_(num_bands), weight_type_(weight_type), num_images_(0), num_bands_(0) {
  CV_Assert(actual_num_bands_ > 0);
  CV_Assert(weight_type_ == CV_32F || weight_type_ == CV_16S);
}

FastMultiBandBlender::~FastMultiBandBlender() = default;

cv::Size FastMultiBandBlender::imageSize(int index) const {
  return cv::Size(br_new_[index].x - tl_new_[index].x - left_[index] - right_[index],
                  br_new_[index].y - tl_new_[index].y - top_[index] - bottom_[index]);
}

void FastMultiBandBlender::prepare(const std::vector<cv::Point>& corners, const std::vector<cv::Size>& sizes,
                                   const std::vector<cuda::GpuMat>& masks) {
  LW_BLEND_ABORT_UNLESS(corners.size() == 2, "corners.size() == 2");
  LW_BLEND_ABORT_UNLESS(sizes.size() == 2, "sizes.size() == 2");
  LW_BLEND_ABORT_UNLESS(masks.size() == 2, "masks.size() == 2");
  // Checked here, before any state changes, rather than half-way through update.
  for (std::size_t i = 0; i < 2; ++i) {
    LW_BLEND_ABORT_UNLESS(sizes[i].width > 0 && sizes[i].height > 0, "sizes[i].width > 0 && sizes[i].height > 0");
    LW_BLEND_ABORT_UNLESS(masks[i].size() == sizes[i], "masks[i].size() == sizes[i]");
    LW_BLEND_ABORT_UNLESS(masks[i].type() == CV_8UC1, "masks[i].type() == CV_8UC1");
  }
  num_images_ = 2;
  LW_OUT << "num_images_: " << num_images_ << std::endl;

  dst_roi_final_ = cv::detail::resultRoi(corners, sizes);
  LW_OUT << "dst_roi_final_: " << dst_roi_final_ << std::endl;
  dst_roi_ = dst_roi_final_;

  const int max_len = std::max(dst_roi_.width, dst_roi_.height);
  num_bands_ = std::min(actual_num_bands_, static_cast<int>(std::ceil(std::log(max_len) / 0.6931471805599453)));
  LW_OUT << "num_bands_: " << num_bands_ << std::endl;

  const int cell = 1 << num_bands_;
  dst_roi_.width = (dst_roi_.width + cell - 1) / cell * cell;
  dst_roi_.height = (dst_roi_.height + cell - 1) / cell * cell;
  LW_OUT << "adjusted dst_roi_: " << dst_roi_ << std::endl;

  const int gap = 3 * cell;
  LW_OUT << "set image border: " << gap << std::endl;

  tl_new_.resize(num_images_);
  br_new_.resize(num_images_);
  top_.resize(num_images_);
  bottom_.resize(num_images_);
  left_.resize(num_images_);
  right_.resize(num_images_);
  for (int i = 0; i < num_images_; ++i) {
    const cv::Point tl = corners[i];
    const cv::Size sz = sizes[i];
    cv::Point tl_new(std::max(dst_roi_.x, tl.x - gap), std::max(dst_roi_.y, tl.y - gap));
    cv::Point br_new(std::min(dst_roi_.br().x, tl.x + sz.width + gap),
                     std::min(dst_roi_.br().y, tl.y + sz.height + gap));
    // Align to the pyramid grid so that each level of the image lands on whole output pixels.
    tl_new.x = dst_roi_.x + (((tl_new.x - dst_roi_.x) >> num_bands_) << num_bands_);
    tl_new.y = dst_roi_.y + (((tl_new.y - dst_roi_.y) >> num_bands_) << num_bands_);
    const int width = (br_new.x - tl_new.x + cell - 1) / cell * cell;
    const int height = (br_new.y - tl_new.y + cell - 1) / cell * cell;
    br_new = tl_new + cv::Point(width, height);
    const int dx = std::max(br_new.x - dst_roi_.br().x, 0);
    const int dy = std::max(br_new.y - dst_roi_.br().y, 0);
    tl_new -= cv::Point(dx, dy);
    br_new -= cv::Point(dx, dy);

    tl_new_[i] = tl_new;
    br_new_[i] = br_new;
    top_[i] = tl.y - tl_new.y;
    left_[i] = tl.x - tl_new.x;
    bottom_[i] = br_new.y - tl.y - sz.height;
    right_[i] = br_new.x - tl.x - sz.width;
    LW_OUT << "top " << i << ": " << top_[i] << std::endl;
    LW_OUT << "left " << i << ": " << left_[i] << std::endl;
    LW_OUT << "bottom " << i << ": " << bottom_[i] << std::endl;
    LW_OUT << "right " << i << ": " << right_[i] << std::endl;
  }

  // Output pyramid. On a device a frame writes every pixel of levels 1 and up, and level 0
  // straight into the 8-bit output, so level 0, the accumulated weights and the upsampling
  // scratch are needed only by the step-by-step frame of the host backend.
  const bool steps = cuda::detail::useOpenCV();
  gpu_dst_ups_.assign(num_bands_, cuda::GpuMat());
  gpu_dst_pyr_laplace_.assign(num_bands_ + 1, cuda::GpuMat());
  gpu_dst_band_weights_.assign(num_bands_ + 1, cuda::GpuMat());
  cv::Size level_size = dst_roi_.size();
  for (int i = 0; i <= num_bands_; ++i) {
    if (i > 0) level_size = cv::Size(level_size.width / 2, level_size.height / 2);
    if (i > 0 || steps) gpu_dst_pyr_laplace_[i].create(level_size, CV_16SC3);
    if (!steps) continue;
    gpu_dst_band_weights_[i].create(level_size, weight_type_);
    if (i < num_bands_) gpu_dst_ups_[i].create(level_size, CV_16SC3);
  }

  // Per image: every buffer the frames and the masks will need, at its final size and type,
  // so that neither update nor a frame allocates. On a device the frame is bordered and widened
  // to 16 bits straight into level 0 and the bands are formed in blend, so there the pyramid
  // holds the Gaussian levels and the bordered copy and the upsampling scratch stay empty.
  gpu_imgs_with_border_.assign(num_images_, cuda::GpuMat());
  gpu_add_masks_.resize(num_images_);
  gpu_weight_maps_.resize(num_images_);
  gpu_src_pyr_laplace_vec_.resize(num_images_);
  gpu_weight_pyr_gauss_vec_.resize(num_images_);
  gpu_src_ups_.assign(num_images_, std::vector<cuda::GpuMat>(num_bands_));
  fed_.assign(num_images_, false);
  for (int i = 0; i < num_images_; ++i) {
    const cv::Size bordered(br_new_[i].x - tl_new_[i].x, br_new_[i].y - tl_new_[i].y);
    if (steps) gpu_imgs_with_border_[i].create(bordered, CV_8UC3);
    gpu_weight_maps_[i].create(sizes[i], weight_type_);
    if (weight_type_ == CV_16S)
      gpu_add_masks_[i].create(sizes[i], CV_8UC1);
    else
      gpu_add_masks_[i].release();
    gpu_src_pyr_laplace_vec_[i].resize(num_bands_ + 1);
    gpu_weight_pyr_gauss_vec_[i].resize(num_bands_ + 1);
    cv::Size s = bordered;
    for (int l = 0; l <= num_bands_; ++l) {
      if (l > 0) s = cv::Size(s.width / 2, s.height / 2);
      gpu_src_pyr_laplace_vec_[i][l].create(s, CV_16SC3);
      gpu_weight_pyr_gauss_vec_[i][l].create(s, weight_type_);
      if (steps && l < num_bands_) gpu_src_ups_[i][l].create(s, CV_16SC3);
    }
  }

  update(masks);
}

void FastMultiBandBlender::update(const std::vector<cuda::GpuMat>& masks) { update(masks, cuda::Stream::Null()); }

void FastMultiBandBlender::update(const std::vector<cuda::GpuMat>& masks, cuda::Stream& stream) {
  LW_BLEND_ABORT_UNLESS(num_images_ > 0, "num_images_ > 0");
  LW_BLEND_ABORT_UNLESS(masks.size() == std::size_t(num_images_), "masks.size() == num_images_");
  const std::size_t n = std::size_t(num_images_);
  LW_BLEND_THROW_UNLESS(gpu_weight_pyr_gauss_vec_.size() == n, "gpu_weight_pyr_gauss_vec_.size() == num_images_");
  LW_BLEND_THROW_UNLESS(top_.size() == n, "top_.size() == num_images_");
  LW_BLEND_THROW_UNLESS(bottom_.size() == n, "bottom_.size() == num_images_");
  LW_BLEND_THROW_UNLESS(left_.size() == n, "left_.size() == num_images_");
  LW_BLEND_THROW_UNLESS(right_.size() == n, "right_.size() == num_images_");
  // Every mask is checked before any weight changes, so a refused update keeps the old weights.
  for (int index = 0; index < num_images_; ++index) {
    LW_BLEND_THROW_UNLESS(gpu_weight_pyr_gauss_vec_[index].size() == std::size_t(num_bands_ + 1),
                          "gpu_weight_pyr_gauss_vec_[index].size() == num_bands_ + 1");
    LW_BLEND_THROW_UNLESS(masks[index].type() == CV_8UC1, "masks[index].type() == CV_8UC1");
    LW_BLEND_THROW_UNLESS(masks[index].size() == imageSize(index), "masks[index].size() == image size");
  }

  for (int i = 0; i < num_images_; ++i) {
    if (weight_type_ == CV_32F) {
      masks[i].convertTo(gpu_weight_maps_[i], CV_32F, 0.00392156862745098, 0.0, stream);
    } else {
      // 255 -> 256 = 1.0 in 8-bit fixed point; 0 stays 0.
      masks[i].convertTo(gpu_weight_maps_[i], CV_16S, stream);
      cuda::compare(masks[i], cv::Scalar(0), gpu_add_masks_[i], cv::CMP_NE, stream);
      cuda::add(gpu_weight_maps_[i], cv::Scalar(1), gpu_weight_maps_[i], gpu_add_masks_[i], -1, stream);
    }
    std::vector<cuda::GpuMat>& pyr = gpu_weight_pyr_gauss_vec_[i];
    cuda::copyMakeBorder(gpu_weight_maps_[i], pyr[0], top_[i], bottom_[i], left_[i], right_[i], cv::BORDER_CONSTANT,
                         cv::Scalar::all(0), stream);
    for (int l = 0; l < num_bands_; ++l) cuda::pyrDown(pyr[l], pyr[l + 1], stream);
  }
}

void FastMultiBandBlender::feed(int index, const cuda::GpuMat& src, cuda::Stream& stream) {
  CV_Assert(num_images_ > 0);
  // A negative index would address outside every per-image vector.
  CV_Assert(index >= 0);
  CV_Assert(index < num_images_);
  CV_Assert(src.type() == CV_16SC3 || src.type() == CV_8UC3);
  CV_Assert(gpu_imgs_with_border_.size() == std::size_t(num_images_));
  CV_Assert(top_.size() == std::size_t(num_images_));
  CV_Assert(bottom_.size() == std::size_t(num_images_));
  CV_Assert(left_.size() == std::size_t(num_images_));
  CV_Assert(right_.size() == std::size_t(num_images_));
  // Another size would shift the image against its weights and the output.
  LW_BLEND_THROW_UNLESS(src.size() == imageSize(index), "src.size() == image size");
  CV_Assert(gpu_src_pyr_laplace_vec_.size() == std::size_t(num_images_));
  CV_Assert(gpu_src_pyr_laplace_vec_[index].size() == std::size_t(num_bands_ + 1));
  CV_Assert(gpu_src_ups_.size() == std::size_t(num_images_));
  CV_Assert(gpu_src_ups_[index].size() == std::size_t(num_bands_));

  std::vector<cuda::GpuMat>& pyr = gpu_src_pyr_laplace_vec_[index];
  if (cuda::detail::useOpenCV()) {
    detail::feedSteps(src, cv::Vec4i(top_[index], bottom_[index], left_[index], right_[index]),
                      gpu_imgs_with_border_[index], pyr, gpu_src_ups_[index], stream);
  } else {
    blendk::borderToShort(src, pyr[0], top_[index], left_[index], stream);
    for (int i = 0; i < num_bands_; ++i) cuda::pyrDown(pyr[i], pyr[i + 1], stream);
  }
  fed_[index] = true;
}

void FastMultiBandBlender::blend(cuda::GpuMat& dst, cuda::Stream& stream) {
  LW_BLEND_ABORT_UNLESS(gpu_dst_pyr_laplace_.size() == std::size_t(num_bands_ + 1),
                        "gpu_dst_pyr_laplace_.size() == num_bands_ + 1");
  LW_BLEND_ABORT_UNLESS(gpu_dst_band_weights_.size() == std::size_t(num_bands_ + 1),
                        "gpu_dst_band_weights_.size() == num_bands_ + 1");
  // Before prepare the two checks above can pass with zero bands; nothing was fed then either.
  LW_BLEND_ABORT_UNLESS(num_images_ > 0, "num_images_ > 0");
  bool all_fed = fed_.size() == std::size_t(num_images_);
  for (bool f : fed_) all_fed = all_fed && f;
  // Blending a half-fed frame would mix in a stale or never-written image.
  LW_BLEND_THROW_UNLESS(all_fed, "every image fed since the last blend");

  LW_BLEND_ABORT_UNLESS(gpu_src_pyr_laplace_vec_.size() == std::size_t(num_images_),
                        "gpu_src_pyr_laplace_vec_.size() == num_images_");
  LW_BLEND_ABORT_UNLESS(gpu_weight_pyr_gauss_vec_.size() == std::size_t(num_images_),
                        "gpu_weight_pyr_gauss_vec_.size() == num_images_");
  for (int index = 0; index < num_images_; ++index)
    LW_BLEND_ABORT_UNLESS(gpu_src_pyr_laplace_vec_[index].size() == std::size_t(num_bands_ + 1),
                          "gpu_src_pyr_laplace_vec_[index].size() == num_bands_ + 1");
  LW_BLEND_ABORT_UNLESS(gpu_dst_ups_.size() == std::size_t(num_bands_), "gpu_dst_ups_.size() == num_bands_");

  // Each image's working rectangle in the padded output.
  std::vector<cv::Rect> rects;
  for (int index = 0; index < num_images_; ++index)
    rects.emplace_back(tl_new_[index] - dst_roi_.tl(), br_new_[index] - dst_roi_.tl());
  if (cuda::detail::useOpenCV()) {
    detail::blendSteps(gpu_src_pyr_laplace_vec_, gpu_weight_pyr_gauss_vec_, rects,
                       {gpu_dst_pyr_laplace_, gpu_dst_band_weights_, gpu_dst_ups_}, dst_roi_final_.size(), dst,
                       stream);
    fed_.assign(fed_.size(), false);
    return;
  }
  // Coarsest level first: each finer level adds the finished coarser one, upsampled.
  const cuda::GpuMat none;
  for (int i = num_bands_; i >= 0; --i) {
    blendk::LevelSource src[2];
    for (int index = 0; index < 2; ++index) {
      const std::vector<cuda::GpuMat>& gauss = gpu_src_pyr_laplace_vec_[index];
      const cv::Rect& r = rects[index];
      const cv::Point tl(r.x >> i, r.y >> i), br(r.br().x >> i, r.br().y >> i);
      src[index] = {&gauss[i], i < num_bands_ ? &gauss[i + 1] : &none, &gpu_weight_pyr_gauss_vec_[index][i],
                    cv::Rect(tl, br)};
    }
    const cuda::GpuMat& coarser = i < num_bands_ ? gpu_dst_pyr_laplace_[i + 1] : none;
    if (i > 0) {
      blendk::blendLevel(src[0], src[1], coarser, gpu_dst_pyr_laplace_[i], gpu_dst_pyr_laplace_[i].size(), stream);
    } else {
      const cv::Size size = dst_roi_final_.size();
      cuda::detail::OutputImage image(dst, size, CV_8UC3, {&coarser, src[0].gauss, src[1].gauss}, stream);
      blendk::blendLevel(src[0], src[1], coarser, image.get(), size, stream);
      image.commit();
    }
  }
  fed_.assign(fed_.size(), false);
}

}  // namespace lumaweave
