/*
 * Undistorts frames by remapping. prepare builds the two lookup maps and the valid rectangle for
 * one source size and camera model. warp then reuses those maps for every frame, with the
 * interpolation and border settings fixed at construction, so prepare must run before warp.
 */
#include "lumaweave/undistorter.hpp"

#include <opencv2/imgproc.hpp>

#include "geometry/undistort_maps.hpp"

namespace lumaweave {

Undistorter::Undistorter(int interpolation, int border_mode, cv::Scalar border_value)
    : _interpolation(interpolation), _border_mode(border_mode), _border_value(border_value) {}

Undistorter::~Undistorter() = default;

cv::Rect Undistorter::prepare(const cv::Size& src_size, cv::InputArray K, cv::InputArray D, double alpha) {
  _dst_roi = buildUndistortMaps(src_size, K, D, alpha, _map1, _map2);
  return _dst_roi;
}

void Undistorter::warp(cv::InputArray src, cv::OutputArray dst) {
  cv::remap(src, dst, _map1, _map2, _interpolation, _border_mode, _border_value);
}

}  // namespace lumaweave
