/*
 * Prepares calibrated cameras for warping: rescaleCameraParams adapts each camera's intrinsics
 * from the calibration resolution to the input image resolution, medianFocal picks one projection
 * scale from the rescaled focals, and createProjectWarper builds the warper named by type with
 * that scale. Each camera's parameters are printed before any rescaling and again after it.
 */
#include "stitch/camera_setup.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "logging/log.hpp"

namespace lumaweave {

void rescaleCameraParams(std::vector<cv::detail::CameraParams>& cameras, const cv::Size& calib_size,
                         const cv::Size& image_size) {
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    cv::detail::CameraParams& cam = cameras[i];
    LW_OUT << "Camera #" << i << std::endl;
    LW_OUT << "Resolution: " << calib_size << std::endl;
    LW_OUT << "R:\n" << cam.R << "\nK:\n" << cam.K() << std::endl;
    // Matching sizes leave the camera as it is, though it is still printed.
    if (calib_size == image_size) continue;
    LW_OUT << "Rescaled camera params #" << i << ":" << std::endl;
    // The scale comes from the widths, and the heights must agree within 0.01: 1920 x 1080 down to
    // 960 x 540 gives 0.5 on both.
    const double scale = double(image_size.width) / calib_size.width;
    // A missing size (0) gives no usable scale; refuse it like any other mismatch.
    if (calib_size.width <= 0 || calib_size.height <= 0 ||
        !(std::abs(scale - double(image_size.height) / calib_size.height) <= 0.01)) {
      LOGE << "input image size: " << image_size;
      LOGE << "camera params size: " << calib_size;
      throw std::runtime_error("Invalid camera params with incompatible aspect");
    }
    LW_OUT << "camera params " << i << " scale by: " << scale << std::endl;
    // Only focal length and principal point scale; R is unchanged.
    cam.focal *= scale;
    cam.ppx *= scale;
    cam.ppy *= scale;
    LW_OUT << "K:\n" << cam.K() << "\nR:\n" << cam.R << std::endl;
  }
}

float medianFocal(const std::vector<cv::detail::CameraParams>& cameras) {
  std::vector<float> focals;
  for (const auto& cam : cameras) focals.push_back(float(cam.focal));
  std::sort(focals.begin(), focals.end());
  const std::size_t n = focals.size();
  // An even count averages the middle pair (800, 900, 1000, 1100 gives 950); no cameras gives 0.
  const float median = n == 0 ? 0.f : n % 2 == 1 ? focals[n / 2] : (focals[n / 2 - 1] + focals[n / 2]) * 0.5f;
  LW_OUT << "Cameras median focal: " << median << std::endl;
  return median;
}

cv::Ptr<ProjectWarper> createProjectWarper(const std::string& type, float scale) {
  if (type == "plane") return cv::makePtr<PlaneWarper>(scale);
  if (type == "spherical") return cv::makePtr<SphericalWarper>(scale);
  if (type == "cylindrical") return cv::makePtr<CylindricalWarper>(scale);
  // Any other type gives a null pointer, which the caller must check.
  return cv::Ptr<ProjectWarper>();
}

}  // namespace lumaweave
