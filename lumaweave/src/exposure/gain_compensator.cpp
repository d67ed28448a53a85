// One gain per image: overlap statistics on the CPU, a small regularised least-squares solve.
#include <algorithm>
#include <iostream>
#include <opencv2/stitching/detail/util.hpp>

#include "exposure/overlap_statistics.hpp"
#include "lumaweave/fast_compensator.hpp"
#include "logging/log.hpp"

namespace lumaweave {

namespace {

// Images may be read in place: every image is mapped once per pass, not once per pair.
std::vector<cv::Mat> readAll(const std::vector<cv::UMat>& umats) {
  // Each Mat maps its UMat for reading, so the mapping lasts as long as the returned vector is
  // kept.
  std::vector<cv::Mat> mats;
  mats.reserve(umats.size());
  for (const cv::UMat& u : umats) mats.push_back(u.getMat(cv::ACCESS_READ));
  return mats;
}

}  // namespace

// Runs nr_feeds_ rounds. Before each round after the first, every image is scaled in place by the
// previous round's gains, so the caller's images change when nr_feeds_ exceeds 1. Each round's
// gains are multiplied into a running product: rounds giving 1.2 and then 0.9 for one image leave
// 1.08.
void GainCompensator::feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                           const std::vector<std::pair<cv::UMat, uchar>>& masks) {
  CV_Assert(nr_feeds_ >= 1);
  CV_Assert(corners.size() == images.size() && images.size() == masks.size());
  const int num_images = int(images.size());
  // Built before any correction, so the similarity masks compare the images as first passed in,
  // and later rounds reuse that cache.
  prepareSimilarityMask(corners, images);
  cv::Mat_<double> accumulated_gains;
  for (int n = 0; n < nr_feeds_; ++n) {
    if (n > 0)
      for (int i = 0; i < num_images; ++i)
        apply(i, corners[std::size_t(i)], images[std::size_t(i)], masks[std::size_t(i)].first);
    singleFeed(corners, images, masks);
    if (n == 0)
      accumulated_gains = gains_.clone();
    else
      cv::multiply(accumulated_gains, gains_, accumulated_gains);
  }
  // The product of all rounds, which is each image's total factor relative to its input.
  gains_ = accumulated_gains;
}

// One round: checks the inputs against what the statistics read, maps images, masks and cached
// similarity masks for reading, gathers the pairwise overlap statistics and may solve new gains.
void GainCompensator::singleFeed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                                 const std::vector<std::pair<cv::UMat, uchar>>& masks) {
  CV_Assert(corners.size() == images.size() && images.size() == masks.size());
  // With no images, gains_ keeps whatever it held.
  if (images.empty()) return;
  const int num_channels = images[0].channels();
  CV_Assert(std::all_of(images.begin(), images.end(),
                        [num_channels](const cv::UMat& image) { return image.channels() == num_channels; }));
  // The statistics handle only one- or three-channel pixels, and every image must have the same
  // count.
  CV_Assert(num_channels == 1 || num_channels == 3);
  // What the statistics read: 8-bit pixels and one 8-bit mask value per pixel.
  for (std::size_t k = 0; k < images.size(); ++k) {
    CV_Assert(images[k].depth() == CV_8U);
    CV_Assert(masks[k].first.type() == CV_8UC1 && masks[k].first.size() == images[k].size());
  }

  std::vector<std::pair<cv::Mat, uchar>> mask_mats;
  mask_mats.reserve(masks.size());
  for (const auto& m : masks) mask_mats.emplace_back(m.first.getMat(cv::ACCESS_READ), m.second);
  const std::vector<cv::Mat> image_mats = readAll(images);
  // Empty when the similarity mask is off, which leaves the statistics unrestricted; otherwise it
  // holds one mask per overlapping pair, in the statistics' walk order.
  const std::vector<cv::Mat> similarity_mats = readAll(similarities_);

  exposure::OverlapStatistics stats;
  exposure::gatherOverlapStatistics(corners, image_mats, mask_mats, similarity_mats, stats);
  // Solved when updating is on, or when gains_ lacks one row per image (a first run, or a new
  // image count). With updates off and the same count, the previous gains stay.
  if (getUpdateGain() || gains_.rows != int(images.size())) gains_ = exposure::solveGains(stats);
}

// Scales the image in place by its gain; the corner and the mask are unused.
void GainCompensator::apply(int index, cv::Point, cv::InputOutputArray image, cv::InputArray) {
  CV_Assert(index >= 0 && index < gains_.rows);
  cv::multiply(image, gains_(index, 0), image);
}

// One 1 x 1 CV_64FC1 Mat per image, in image order: the form setMatGains accepts.
void GainCompensator::getMatGains(std::vector<cv::Mat>& umv) {
  umv.clear();
  for (int i = 0; i < gains_.rows; ++i) umv.push_back(cv::Mat(1, 1, CV_64FC1, cv::Scalar(gains_(i, 0))));
}

void GainCompensator::setMatGains(std::vector<cv::Mat>& umv) {
  // Every entry is checked before the gains change, so a bad vector leaves them as they were.
  for (std::size_t i = 0; i < umv.size(); ++i) {
    const int type = umv[i].type(), depth = CV_MAT_DEPTH(type), cn = CV_MAT_CN(type);
    CV_CheckType(type, depth == CV_64F && cn == 1, "Only double images are supported for gain");
    CV_Assert(umv[i].rows == 1 && umv[i].cols == 1);
  }
  cv::Mat_<double> gains(int(umv.size()), 1);
  for (std::size_t i = 0; i < umv.size(); ++i) gains(int(i), 0) = umv[i].at<double>(0, 0);
  gains_ = gains;
}

std::vector<double> GainCompensator::gains() const {
  std::vector<double> result(std::size_t(gains_.rows));
  for (int i = 0; i < gains_.rows; ++i) result[std::size_t(i)] = gains_(i, 0);
  return result;
}

// Builds one mask per overlapping pair, including each image with itself. It walks i, then j >= i,
// exactly as gatherOverlapStatistics does, so the k-th mask belongs to the k-th overlapping pair.
void GainCompensator::prepareSimilarityMask(const std::vector<cv::Point>& corners,
                                            const std::vector<cv::UMat>& images) {
  // A threshold of 1 or more turns the mask off, and nothing is built.
  if (similarity_threshold_ >= 1) {
    LW_OUT << "  skipping similarity mask: disabled"
              << "\n";
    return;
  }
  // An existing cache is reused whatever the images are; the statistics later check only its count
  // and its sizes.
  if (!similarities_.empty()) {
    LW_OUT << "  skipping similarity mask: already set"
              << "\n";
    return;
  }
  LW_OUT << "  calculating similarity mask"
            << "\n";
  CV_Assert(corners.size() == images.size());
  std::vector<cv::UMat> similarities;
  const int num_images = int(images.size());
  for (int i = 0; i < num_images; ++i) {
    for (int j = i; j < num_images; ++j) {
      cv::Rect roi;
      if (!cv::detail::overlapRoi(corners[std::size_t(i)], corners[std::size_t(j)], images[std::size_t(i)].size(),
                                  images[std::size_t(j)].size(), roi))
        continue;
      similarities.push_back(
          buildSimilarityMask(images[std::size_t(i)](cv::Rect(roi.tl() - corners[std::size_t(i)], roi.size())),
                              images[std::size_t(j)](cv::Rect(roi.tl() - corners[std::size_t(j)], roi.size()))));
    }
  }
  // Only a complete cache is kept: a failed pair must not leave half of one behind.
  similarities_.swap(similarities);
}

// Both crops must match in size and type. The mask is computed on host Mats and copied into a UMat
// for the cache.
cv::UMat GainCompensator::buildSimilarityMask(cv::InputArray src_array1, cv::InputArray src_array2) {
  CV_Assert(src_array1.rows() == src_array2.rows() && src_array1.cols() == src_array2.cols());
  CV_Assert(src_array1.type() == src_array2.type());
  CV_Assert(src_array1.type() == CV_8UC3 || src_array1.type() == CV_8UC1);
  cv::UMat result;
  exposure::similarityMask(src_array1.getMat(), src_array2.getMat(), similarity_threshold_).copyTo(result);
  return result;
}

}  // namespace lumaweave
