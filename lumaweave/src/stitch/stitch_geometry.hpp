// Internal: the parts of the output no camera reaches (the rig geometry itself lives with the
// camera geometry).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "geometry/rig_geometry.hpp"

namespace lumaweave {

// The parts of an image of size that no rectangle of covered reaches, as a few rectangles.
std::vector<cv::Rect> uncoveredRects(cv::Size size, const std::vector<cv::Rect>& covered);

}  // namespace lumaweave
