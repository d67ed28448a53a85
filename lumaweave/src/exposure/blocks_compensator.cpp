// Block gains: every block of every image fed to the whole-image estimation as an image of its
// own, the block gains laid out as one small map per image and smoothed.
#include <opencv2/imgproc.hpp>

#include "lumaweave/fast_compensator.hpp"

namespace lumaweave {

namespace {

// Block gains come in order: row by row within an image, image after image. bl_idx is this image's
// first block, and bl_per_img.area() gains are read. The UMat is cloned so that it owns memory
// outliving the local Mat.
cv::UMat gainMap(const GainCompensator& compensator, int bl_idx, cv::Size bl_per_img) {
  const std::vector<double> gains = compensator.gains();
  cv::Mat_<float> map(bl_per_img);
  for (int by = 0; by < bl_per_img.height; ++by)
    for (int bx = 0; bx < bl_per_img.width; ++bx) map(by, bx) = float(gains[std::size_t(bl_idx++)]);
  return map.getUMat(cv::ACCESS_READ).clone();
}

// Same layout with one Scalar per block, of which the first three channels become a 3-channel
// float map.
cv::UMat gainMap(const ChannelsCompensator& compensator, int bl_idx, cv::Size bl_per_img) {
  const std::vector<cv::Scalar> gains = compensator.gains();
  cv::Mat_<cv::Vec3f> map(bl_per_img);
  for (int by = 0; by < bl_per_img.height; ++by)
    for (int bx = 0; bx < bl_per_img.width; ++bx, ++bl_idx) {
      const cv::Scalar& g = gains[std::size_t(bl_idx)];
      map(by, bx) = cv::Vec3f(float(g[0]), float(g[1]), float(g[2]));
    }
  return map.getUMat(cv::ACCESS_READ).clone();
}

}  // namespace

// Shared by the gain and channel variants. Compensator must offer setNrFeeds,
// setSimilarityThreshold, feed and gains.
template <class Compensator>
void BlocksCompensator::feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                             const std::vector<std::pair<cv::UMat, uchar>>& masks) {
  CV_Assert(corners.size() == images.size() && images.size() == masks.size());
  // A zero block size or an empty image would divide by zero in the grid below.
  CV_Assert(bl_width_ > 0 && bl_height_ > 0);
  CV_Assert(nr_feeds_ >= 1);
  const int num_images = int(images.size());
  for (int k = 0; k < num_images; ++k) {
    CV_Assert(!images[std::size_t(k)].empty());
    CV_Assert(masks[std::size_t(k)].first.size() == images[std::size_t(k)].size());
  }

  std::vector<cv::Size> bl_per_imgs(static_cast<std::size_t>(num_images));
  std::vector<cv::Point> block_corners;
  std::vector<cv::UMat> block_images;
  std::vector<std::pair<cv::UMat, uchar>> block_masks;
  for (int img_idx = 0; img_idx < num_images; ++img_idx) {
    const cv::UMat& image = images[std::size_t(img_idx)];
    // The block count is rounded up, then the block size is evened out over it. Example: 70
    // columns with bl_width_ 32 give 3 blocks of width 24, and std::min clips the last block to
    // 22.
    const cv::Size bl_per_img((image.cols + bl_width_ - 1) / bl_width_, (image.rows + bl_height_ - 1) / bl_height_);
    const int bl_width = (image.cols + bl_per_img.width - 1) / bl_per_img.width;
    const int bl_height = (image.rows + bl_per_img.height - 1) / bl_per_img.height;
    bl_per_imgs[std::size_t(img_idx)] = bl_per_img;
    for (int by = 0; by < bl_per_img.height; ++by) {
      for (int bx = 0; bx < bl_per_img.width; ++bx) {
        const cv::Point bl_tl(bx * bl_width, by * bl_height);
        const cv::Point bl_br(std::min(bl_tl.x + bl_width, image.cols), std::min(bl_tl.y + bl_height, image.rows));
        const cv::Rect block(bl_tl, bl_br);
        block_corners.push_back(corners[std::size_t(img_idx)] + bl_tl);
        // These are ROI views that share the image's and mask's memory.
        block_images.push_back(image(block));
        block_masks.emplace_back(masks[std::size_t(img_idx)].first(block), masks[std::size_t(img_idx)].second);
      }
    }
  }

  // When gain updating is off and one map per image already exists, the existing maps are kept.
  if (!getUpdateGain() && int(gain_maps_.size()) == num_images) return;

  Compensator compensator;
  compensator.setNrFeeds(nr_feeds_);
  compensator.setSimilarityThreshold(similarity_threshold_);
  compensator.feed(block_corners, block_images, block_masks);

  // Built aside and swapped in: a failure leaves the maps as they were.
  std::vector<cv::UMat> gain_maps(static_cast<std::size_t>(num_images));
  // A 1-2-1 kernel over 4, run along x and then y. With BORDER_REFLECT_101 the weights still sum
  // to 1 at the edges.
  cv::Mat_<float> ker(1, 3);
  ker(0, 0) = 0.25f;
  ker(0, 1) = 0.5f;
  ker(0, 2) = 0.25f;
  int bl_idx = 0;
  for (int img_idx = 0; img_idx < num_images; ++img_idx) {
    const cv::Size bl_per_img = bl_per_imgs[std::size_t(img_idx)];
    cv::UMat gain_map = gainMap(compensator, bl_idx, bl_per_img);
    // Advances by this image's block count; for example a 3x2 grid adds 6.
    bl_idx += bl_per_img.area();
    for (int i = 0; i < nr_gain_filtering_iterations_; ++i) {
      cv::UMat tmp;
      cv::sepFilter2D(gain_map, tmp, CV_32F, ker, ker, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
      cv::swap(gain_map, tmp);
    }
    gain_maps[std::size_t(img_idx)] = gain_map;
  }
  gain_maps_.swap(gain_maps);
}

void BlocksGainCompensator::feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                                 const std::vector<std::pair<cv::UMat, uchar>>& masks) {
  BlocksCompensator::feed<GainCompensator>(corners, images, masks);
}

void BlocksChannelsCompensator::feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                                     const std::vector<std::pair<cv::UMat, uchar>>& masks) {
  BlocksCompensator::feed<ChannelsCompensator>(corners, images, masks);
}

void BlocksCompensator::apply(int index, cv::Point, cv::InputOutputArray _image, cv::InputArray) {
  CV_Assert(_image.type() == CV_8UC3);
  // at() throws for an index with no map.
  const cv::UMat& map = gain_maps_.at(std::size_t(index));
  cv::UMat u_gain_map;
  // A map has one entry per block. Example: a 3x2 map is stretched linearly to the 70x40 image.
  if (map.size() == _image.size())
    u_gain_map = map;
  else
    cv::resize(map, u_gain_map, _image.size(), 0, 0, cv::INTER_LINEAR);
  // A single-channel map from the gain variant is copied into three planes to match the CV_8UC3
  // image.
  if (u_gain_map.channels() != 3) {
    std::vector<cv::UMat> planes(3, u_gain_map);
    cv::merge(planes, u_gain_map);
  }
  // The result keeps the image's type, so products are saturated to 8 bits.
  cv::multiply(_image, u_gain_map, _image, 1, _image.type());
}

void BlocksCompensator::getMatGains(std::vector<cv::Mat>& umv) {
  umv.clear();
  // Cloned, so the returned Mats do not share memory with the held maps.
  for (const cv::UMat& map : gain_maps_) umv.push_back(map.getMat(cv::ACCESS_READ).clone());
}

void BlocksCompensator::setMatGains(std::vector<cv::Mat>& umv) {
  // Maps that apply could not use are refused before any is appended.
  for (const cv::Mat& m : umv) {
    CV_Assert(!m.empty() && m.dims == 2);
    CV_Assert(m.type() == CV_32FC1 || m.type() == CV_32FC3);
  }
  // Maps are appended after any already held, so their indices start at the current
  // gain_maps_.size().
  for (const cv::Mat& m : umv) {
    cv::UMat map;
    m.copyTo(map);
    gain_maps_.push_back(map);
  }
}

void BlocksCompensator::gain_maps(std::vector<cv::UMat>& maps) {
  // maps gets exactly one deep copy per held map.
  maps.resize(gain_maps_.size());
  for (std::size_t k = 0; k < gain_maps_.size(); ++k) maps[k] = gain_maps_[k].clone();
}

}  // namespace lumaweave
