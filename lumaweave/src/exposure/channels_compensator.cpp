// One gain per image and colour channel: the gain estimation run on each channel plane, with
// the similarity masks built once from the colour images.
#include <array>

#include "lumaweave/fast_compensator.hpp"

namespace lumaweave {

void ChannelsCompensator::feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                               const std::vector<std::pair<cv::UMat, uchar>>& masks) {
  CV_Assert(nr_feeds_ >= 1);
  std::array<std::vector<cv::UMat>, 3> images_channels;
  for (const cv::UMat& image : images) {
    // Three channel lists: a fourth channel would have no list to go to.
    CV_Assert(image.channels() == 1 || image.channels() == 3);
    std::vector<cv::UMat> planes;
    cv::split(image, planes);
    for (std::size_t c = 0; c < planes.size(); ++c) images_channels[c].push_back(planes[c]);
  }

  GainCompensator compensator(nr_feeds_);
  compensator.setSimilarityThreshold(similarity_threshold_);
  compensator.prepareSimilarityMask(corners, images);

  // Gains are replaced only once all three channels are solved: a failure keeps the old ones.
  std::vector<cv::Scalar> gains(images.size(), cv::Scalar::all(0));
  for (int c = 0; c < 3; ++c) {
    compensator.feed(corners, images_channels[std::size_t(c)], masks);
    const std::vector<double> channel_gains = compensator.gains();
    for (std::size_t i = 0; i < channel_gains.size() && i < gains.size(); ++i) gains[i][c] = channel_gains[i];
  }
  gains_.swap(gains);
}

void ChannelsCompensator::apply(int index, cv::Point, cv::InputOutputArray image, cv::InputArray) {
  CV_Assert(index >= 0 && index < int(gains_.size()));
  cv::multiply(image, gains_[std::size_t(index)], image);
}

void ChannelsCompensator::getMatGains(std::vector<cv::Mat>& umv) {
  umv.clear();
  for (const cv::Scalar& g : gains_) {
    cv::Mat m(4, 1, CV_64FC1);
    for (int c = 0; c < 4; ++c) m.at<double>(c, 0) = g[c];
    umv.push_back(m);
  }
}

void ChannelsCompensator::setMatGains(std::vector<cv::Mat>& umv) {
  // All entries checked before any is appended.
  for (const cv::Mat& m : umv) {
    CV_Assert(m.type() == CV_64FC1);
    CV_Assert((m.rows == 1 || m.cols == 1) && m.total() >= 1 && m.total() <= 4);
  }
  for (const cv::Mat& m : umv) {
    cv::Scalar g = cv::Scalar::all(0);
    for (int c = 0; c < int(m.total()); ++c) g[c] = m.rows == 1 ? m.at<double>(0, c) : m.at<double>(c, 0);
    gains_.push_back(g);
  }
}

}  // namespace lumaweave
