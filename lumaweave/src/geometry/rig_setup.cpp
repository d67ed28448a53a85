/*
 * Turns calibrated camera parameters into a ready two-camera rig. prepareRig rescales its own copy
 * of the cameras to the frame size and creates one projection warper per camera at their median
 * focal length. It then prepares each warper to get its projected rectangle, warps a full mask
 * through each warper to get its footprint, and derives the cut geometry from the two rectangles.
 * install then moves the warpers and masks into the caller's members and copies the geometry.
 */
#include "geometry/rig_setup.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "logging/log.hpp"

namespace lumaweave {

void rescaleCameraParams(std::vector<cv::detail::CameraParams>& cameras, const cv::Size& calib_size,
                         const cv::Size& image_size) {
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    cv::detail::CameraParams& cam = cameras[i];
    LW_OUT << "Camera #" << i << std::endl;
    LW_OUT << "Resolution: " << calib_size << std::endl;
    LW_OUT << "R:\n" << cam.R << "\nK:\n" << cam.K() << std::endl;
    // A matching size still prints the parameters but leaves them unscaled.
    if (calib_size == image_size) continue;
    LW_OUT << "Rescaled camera params #" << i << ":" << std::endl;
    // A 1920x1080 calibration and a 1280x720 image give 0.667 both ways, so a focal length of 1000
    // becomes about 667. A 1280x1024 image gives a height ratio of 0.948 against 0.667 and throws.
    const double scale = double(image_size.width) / calib_size.width;
    // A missing size (0) gives no usable scale; refuse it like any other mismatch.
    if (calib_size.width <= 0 || calib_size.height <= 0 ||
        !(std::abs(scale - double(image_size.height) / calib_size.height) <= 0.01)) {
      LOGE << "input image size: " << image_size;
      LOGE << "camera params size: " << calib_size;
      throw std::runtime_error("Invalid camera params with incompatible aspect");
    }
    LW_OUT << "camera params " << i << " scale by: " << scale << std::endl;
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
  // For the two cameras of a rig this is the mean, e.g. 800 and 900 give 850; an empty list gives
  // 0.
  const float median = n == 0 ? 0.f : n % 2 == 1 ? focals[n / 2] : (focals[n / 2 - 1] + focals[n / 2]) * 0.5f;
  LW_OUT << "Cameras median focal: " << median << std::endl;
  return median;
}

cv::Ptr<ProjectWarper> createProjectWarper(const std::string& type, float scale) {
  if (type == "plane") return cv::makePtr<PlaneWarper>(scale);
  if (type == "spherical") return cv::makePtr<SphericalWarper>(scale);
  if (type == "cylindrical") return cv::makePtr<CylindricalWarper>(scale);
  // An empty pointer tells prepareRig to throw its unsupported wording.
  return cv::Ptr<ProjectWarper>();
}

PreparedRig prepareRig(std::vector<cv::detail::CameraParams> cameras, const cv::Size& calib_size,
                       const cv::Size& image_size, const std::string& warp_type, const RigWording& wording) {
  // computeStitchGeometry reads exactly two projected rectangles.
  CV_Assert(cameras.size() == 2);
  // cameras is taken by value, so rescaling never changes the caller's parameters.
  rescaleCameraParams(cameras, calib_size, image_size);
  const float median_focal = medianFocal(cameras);

  const int n = int(cameras.size());
  PreparedRig rig;
  rig.warpers.resize(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    LW_OUT << wording.warper << i << ": " << warp_type << std::endl;
    rig.warpers[i] = createProjectWarper(warp_type, median_focal);
    if (!rig.warpers[i]) throw std::runtime_error(wording.unsupported);
  }

  std::vector<cv::Rect> project_rects(cameras.size());
  for (int i = 0; i < n; ++i) {
    cv::Mat K;
    // The map builders need single precision, so K is converted before prepare.
    cameras[i].K().convertTo(K, CV_32F);
    project_rects[i] = rig.warpers[i]->prepare(image_size, K, cameras[i].R);
    LW_OUT << "Projection rect " << i << ": " << project_rects[i] << std::endl;
  }

  rig.warped_masks.resize(std::size_t(n));
  // Warping this all-255 mask gives 255 wherever a source pixel lands and the border value
  // elsewhere.
  const cuda::GpuMat full_mask(image_size, CV_8UC1, cv::Scalar::all(255));
  // This must follow the prepare loop, because warp remaps through the maps that prepare built.
  for (int i = 0; i < n; ++i) rig.warpers[i]->warp(full_mask, rig.warped_masks[i], cuda::Stream::Null());

  // g refers to the stored geometry, so the lines printed below show what install will copy.
  const StitchGeometry& g = rig.geometry = computeStitchGeometry(project_rects[0], project_rects[1]);
  LW_OUT << wording.bounding_rect << g.project_rect << std::endl;
  for (int i = 0; i < n; ++i) LW_OUT << "warped rect " << i << ": " << g.warped_rects[i] << std::endl;
  LW_OUT << "overap: " << g.overlap << std::endl;
  for (int i = 0; i < n; ++i) {
    LW_OUT << "output rect " << i << ": " << g.output_rects[i] << std::endl;
    LW_OUT << "crop rect " << i << ": " << g.crop_rects[i] << std::endl;
  }
  LW_OUT << wording.projected_size << g.project_rect.size() << std::endl;
  LW_OUT << "Adjusted output size: " << g.output_size << std::endl;
  LW_OUT << "prepare_projection done!" << std::endl;
  return rig;
}

void PreparedRig::install(const RigSlots& slots) {
  // The warpers and masks are moved, so they are empty in this rig afterwards and a second install
  // would hand over empty vectors.
  slots.warpers = std::move(warpers);
  slots.warped_masks = std::move(warped_masks);
  slots.warped_rects = geometry.warped_rects;
  // The vectors are cleared first, so installing over an earlier rig replaces its corners and
  // sizes rather than appending to them.
  slots.warped_corners.clear();
  slots.warped_sizes.clear();
  for (const cv::Rect& r : geometry.warped_rects) {
    slots.warped_corners.push_back(r.tl());
    slots.warped_sizes.push_back(r.size());
  }
  slots.output_rects = geometry.output_rects;
  slots.crop_rects = geometry.crop_rects;
  slots.output_size = geometry.output_size;
}

}  // namespace lumaweave
