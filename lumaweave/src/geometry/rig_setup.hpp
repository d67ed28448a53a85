// Internal: the rig the live stitcher and the calibrator's preview both build from camera
// parameters: cameras rescaled to the frame size, projection warpers at their median focal
// length, the projected rectangles, the warped footprints and the output geometry. Each caller
// keeps its own wording of the lines it prints and of its error.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>

#include "geometry/rig_geometry.hpp"
#include "lumaweave/cuda/gpumat.hpp"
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

// The caller's words for the lines that differ between the two classes.
struct RigWording {
  const char* warper;          // before "<i>: <type>"
  const char* unsupported;     // the runtime_error of an unknown warp type
  const char* bounding_rect;   // before the bounding box of both projections
  const char* projected_size;  // before its size
};

// Where a class keeps its rig: references to its members.
struct RigSlots {
  std::vector<cv::Ptr<ProjectWarper>>& warpers;
  std::vector<cuda::GpuMat>& warped_masks;
  std::vector<cv::Rect>& warped_rects;
  std::vector<cv::Point>& warped_corners;
  std::vector<cv::Size>& warped_sizes;
  std::vector<cv::Rect>& output_rects;
  std::vector<cv::Rect>& crop_rects;
  cv::Size& output_size;
};

struct PreparedRig {
  std::vector<cv::Ptr<ProjectWarper>> warpers;
  std::vector<cuda::GpuMat> warped_masks;  // each camera's footprint in its warped rect
  StitchGeometry geometry;

  // Moves the rig into the slots (the corners and sizes are those of the warped rects).
  void install(const RigSlots& slots);
};

// Builds the two-camera rig for images of image_size from cameras calibrated at calib_size.
// Nothing of the caller changes: a failure (std::runtime_error, or the warpers' OpenCV errors)
// leaves whatever the caller had installed.
PreparedRig prepareRig(std::vector<cv::detail::CameraParams> cameras, const cv::Size& calib_size,
                       const cv::Size& image_size, const std::string& warp_type, const RigWording& wording);

}  // namespace lumaweave
