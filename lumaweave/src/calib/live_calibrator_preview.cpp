// The projection geometry of a calibration and the stitched preview built with
// it.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "calib/live_calibrator_internal.hpp"
#include "logging/log.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "stitch/camera_setup.hpp"
#include "stitch/stitch_geometry.hpp"

namespace lumaweave {

void LiveCalibrator::prepare_warping() {
  LOGI << "Prepare warping";
  std::vector<cv::detail::CameraParams> cameras = _cameras;
  if (int(cameras.size()) != _num_cameras) {
    LOGE << "Cameras calib is not ready yet";
    return;
  }
  const cv::Size image_size = _undistorter ? _undistorted_roi.size() : _input_size;
  LOGI << "Undistorted image size: " << image_size;

  rescaleCameraParams(cameras, _calib_size, image_size);
  const float median_focal = medianFocal(cameras);

  // Everything is built into locals and installed at the end, so a failure
  // changes nothing.
  std::vector<cv::Ptr<ProjectWarper>> warpers(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    LW_OUT << "Projection warper " << i << ": " << _settings.warp_type << std::endl;
    warpers[i] = createProjectWarper(_settings.warp_type, median_focal);
    if (!warpers[i]) throw std::runtime_error("Unsupported projection warper type.");
  }

  std::vector<cv::Rect> project_rects(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    cv::Mat K;
    cameras[i].K().convertTo(K, CV_32F);
    project_rects[i] = warpers[i]->prepare(image_size, K, cameras[i].R);
    LW_OUT << "Projection rect " << i << ": " << project_rects[i] << std::endl;
  }

  std::vector<cuda::GpuMat> warped_masks(_num_cameras);
  const cuda::GpuMat full_mask(image_size, CV_8UC1, cv::Scalar::all(255));
  for (int i = 0; i < _num_cameras; ++i) warpers[i]->warp(full_mask, warped_masks[i], cuda::Stream::Null());

  // The live stitcher's geometry, so the preview shows what it will produce.
  const StitchGeometry g = computeStitchGeometry(project_rects[0], project_rects[1]);
  LW_OUT << "projection ROI: " << g.project_rect << std::endl;
  std::vector<cv::Point> corners;
  std::vector<cv::Size> sizes;
  for (int i = 0; i < _num_cameras; ++i) {
    corners.push_back(g.warped_rects[i].tl());
    sizes.push_back(g.warped_rects[i].size());
    LW_OUT << "warped rect " << i << ": " << g.warped_rects[i] << std::endl;
  }
  LW_OUT << "overap: " << g.overlap << std::endl;
  for (int i = 0; i < _num_cameras; ++i) {
    LW_OUT << "output rect " << i << ": " << g.output_rects[i] << std::endl;
    LW_OUT << "crop rect " << i << ": " << g.crop_rects[i] << std::endl;
  }
  LW_OUT << "Projection output size: " << g.project_rect.size() << std::endl;
  LW_OUT << "Adjusted output size: " << g.output_size << std::endl;

  _warpers = warpers;
  _warped_masks = warped_masks;
  _warped_rects = g.warped_rects;
  _warped_corners = corners;
  _warped_sizes = sizes;
  _output_rects = g.output_rects;
  _crop_rects = g.crop_rects;
  _output_size = g.output_size;
  LW_OUT << "prepare_projection done!" << std::endl;
}

bool LiveCalibrator::install_calibration(const std::vector<cv::detail::CameraParams>& cameras,
                                         const cv::Size& calib_size) {
  std::vector<cv::detail::CameraParams> previous_cameras;
  previous_cameras.swap(_cameras);
  const cv::Size previous_size = _calib_size;
  _cameras = cameras;
  _calib_size = calib_size;
  try {
    prepare_warping();
    return true;
  } catch (const std::exception& e) {
    LOGE << e.what();
  }
  // prepare_warping installs nothing before it completes: the previous geometry
  // still matches.
  _cameras.swap(previous_cameras);
  _calib_size = previous_size;
  return false;
}

bool LiveCalibrator::evaluate(const std::vector<cv::Mat>& images, cv::Mat& output) {
  if (_input_size.width == 0 || _input_size.height == 0) {
    LOGW << "Calibrator is not prepared yet!";
    return false;
  }
  if (!_prepared) {
    LOGE << "Calibrator preparation did not complete for input size " << _input_size;
    return false;
  }
  if (int(images.size()) != _num_cameras) {
    LOGE << "Unsupported image number: " << images.size();
    return false;
  }
  for (int i = 0; i < _num_cameras; ++i) {
    if (images[i].size() != _input_size) {
      LOGE << "Unsupported image size " << i << ": " << images[i].size();
      return false;
    }
  }
  // Another type would be pasted into a fresh buffer instead of the BGR
  // preview.
  for (int i = 0; i < _num_cameras; ++i) {
    if (images[i].type() != CV_8UC3) {
      LOGE << "Unsupported image type " << i << ": " << cv::typeToString(images[i].type());
      return false;
    }
  }
  if (int(_warpers.size()) != _num_cameras || !_warpers[0] || !_warpers[1]) {
    LOGE << "No calibration to preview with: load or estimate one first";
    return false;
  }

  _input_images.resize(_num_cameras);
  _warped_images.resize(_num_cameras);
  if (_undistorter) {
    _undistorted_images.resize(_num_cameras);
    for (int i = 0; i < _num_cameras; ++i) {
      LOGD << "Undistort and warp on image " << i;
      _undistorter->warp(images[i], _undistorted_images[i]);
      _input_images[i].upload(_undistorted_images[i]);
      _warpers[i]->warp(_input_images[i], _warped_images[i], cuda::Stream::Null());
    }
  } else {
    for (int i = 0; i < _num_cameras; ++i) {
      LOGD << "Warp on image " << i;
      _input_images[i].upload(images[i]);
      _warpers[i]->warp(_input_images[i], _warped_images[i], cuda::Stream::Null());
    }
  }

  LOGD << "Stitching of warped images";
  _output_image.create(_output_size, CV_8UC3);
  // Pixels no camera covers are black, not what the buffer held before.
  _output_image.setTo(cv::Scalar::all(0));
  for (int i = 0; i < _num_cameras; ++i) {
    LOGD << "From " << _crop_rects[i] << " to: " << _output_rects[i];
    cuda::GpuMat dst = _output_image(_output_rects[i]);
    _warped_images[i](_crop_rects[i]).copyTo(dst);
  }
  _output_image.download(output);
  return true;
}

}  // namespace lumaweave
