// Internal: camera parameters turned into projection warpers, as the live stitcher and the
// calibrator's preview both do it (same steps, same printed lines).
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>

#include "lumaweave/fast_warpers.hpp"

namespace lumaweave {

// Scales focal length and principal point from the calibration size to the image size.
// Throws std::runtime_error("Invalid camera params with incompatible aspect") when the aspect
// ratios differ by more than 1 percent or the calibration size is missing.
void rescaleCameraParams(std::vector<cv::detail::CameraParams>& cameras, const cv::Size& calib_size,
                         const cv::Size& image_size);

// The median focal length, the projection scale of both warpers.
float medianFocal(const std::vector<cv::detail::CameraParams>& cameras);

// "plane", "spherical" or "cylindrical"; empty for any other type.
cv::Ptr<ProjectWarper> createProjectWarper(const std::string& type, float scale);

}  // namespace lumaweave
