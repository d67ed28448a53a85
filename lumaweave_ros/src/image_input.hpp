// Turning camera messages into the BGR frames the stitcher takes.
#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <ros/time.h>
#include <sensor_msgs/Image.h>

namespace lumaweave_ros {

// The message as an 8-bit BGR image (shared with the message when it already is bgr8,
// converted by cv_bridge otherwise). False, with the reason in error, for an empty image, a
// message whose buffer is shorter than its header claims, or an encoding with no conversion.
bool toBgr(const sensor_msgs::ImageConstPtr& msg, cv::Mat& bgr, std::string& error);

// A new bgr8 message of this size; bgr becomes a header over its pixel buffer, for the caller
// to fill before publishing.
sensor_msgs::ImagePtr newBgrImage(const cv::Size& size, const ros::Time& stamp, const std::string& frame_id,
                                  cv::Mat& bgr);

}  // namespace lumaweave_ros
