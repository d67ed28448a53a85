// The compensator interface: factory, plain-mask feed and the exchange defaults.
#include "lumaweave/fast_compensator.hpp"

namespace lumaweave {

// Maps a method code to a new compensator. The channel variants are built with the arguments
// shown, and any unknown code reaches CV_Error.
cv::Ptr<ExposureCompensator> ExposureCompensator::createDefault(int type) {
  switch (type) {
    case NO:
      return cv::makePtr<NoExposureCompensator>();
    case GAIN:
      return cv::makePtr<GainCompensator>();
    case GAIN_BLOCKS:
      return cv::makePtr<BlocksGainCompensator>();
    case CHANNELS:
      return cv::makePtr<ChannelsCompensator>(1);
    case CHANNELS_BLOCKS:
      return cv::makePtr<BlocksChannelsCompensator>(32, 32, 1);
    default:
      break;
  }
  CV_Error(cv::Error::StsBadArg, "unsupported exposure compensation method");
}

void ExposureCompensator::feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                               const std::vector<cv::UMat>& masks) {
  std::vector<std::pair<cv::UMat, uchar>> level_masks;
  level_masks.reserve(masks.size());
  // Each plain mask is paired with level 255, then forwarded to the overload that takes mask
  // pairs.
  for (const cv::UMat& mask : masks) level_masks.emplace_back(mask, uchar(255));
  feed(corners, images, level_masks);
}

// The base versions always fail with StsInternal; exchanging gains works only where a subclass
// overrides them.
void ExposureCompensator::getMatGains(std::vector<cv::Mat>&) { CV_Error(cv::Error::StsInternal, ""); }

void ExposureCompensator::setMatGains(std::vector<cv::Mat>&) { CV_Error(cv::Error::StsInternal, ""); }

}  // namespace lumaweave
