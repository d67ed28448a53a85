/*
 * Converts incoming camera messages to 8-bit BGR matrices after checking their headers against
 * their buffers, and builds outgoing bgr8 messages whose pixel buffer the caller fills through a
 * matrix header.
 */
#include "image_input.hpp"

#include <boost/make_shared.hpp>
#include <cv_bridge/cv_bridge.h>
#include <sensor_msgs/image_encodings.h>

namespace lumaweave_ros {

namespace enc = sensor_msgs::image_encodings;

bool toBgr(const sensor_msgs::ImageConstPtr& msg, cv::Mat& bgr, std::string& error) {
  if (!msg || msg->width == 0 || msg->height == 0) {
    error = "empty image";
    return false;
  }
  int channels = 0, bits = 0;
  try {
    channels = enc::numChannels(msg->encoding);
    bits = enc::bitDepth(msg->encoding);
  } catch (const std::exception&) {
    error = "unknown encoding '" + msg->encoding + "'";
    return false;
  }
  // cv_bridge trusts the header: a short buffer would be read past its end.
  const uint64_t row = uint64_t(msg->width) * channels * ((bits + 7) / 8);
  if (msg->step < row || uint64_t(msg->step) * msg->height > msg->data.size()) {
    error = "image data shorter than its header claims (" + std::to_string(msg->data.size()) + " bytes for " +
            std::to_string(msg->width) + "x" + std::to_string(msg->height) + ", step " + std::to_string(msg->step) +
            ")";
    return false;
  }
  try {
    bgr = cv_bridge::toCvShare(msg, enc::BGR8)->image;
  } catch (const std::exception& e) {
    error = "cannot convert encoding '" + msg->encoding + "' to bgr8: " + e.what();
    return false;
  }
  if (bgr.empty() || bgr.type() != CV_8UC3) {
    error = "cannot convert encoding '" + msg->encoding + "' to bgr8";
    return false;
  }
  return true;
}

sensor_msgs::ImagePtr newBgrImage(const cv::Size& size, const ros::Time& stamp, const std::string& frame_id,
                                  cv::Mat& bgr) {
  auto msg = boost::make_shared<sensor_msgs::Image>();
  msg->header.stamp = stamp;
  msg->header.frame_id = frame_id;
  msg->encoding = enc::BGR8;
  msg->width = size.width;
  msg->height = size.height;
  // Rows are packed with no padding. bgr points into msg->data and stays valid only while the
  // message lives and its data is not resized.
  msg->step = size.width * 3;
  msg->is_bigendian = false;
  msg->data.resize(std::size_t(msg->step) * size.height);
  bgr = cv::Mat(size, CV_8UC3, msg->data.data(), msg->step);
  return msg;
}

}  // namespace lumaweave_ros
