// LiveStitcher's preparation: the camera files, their rescaling to the input size, the output
// geometry and the frame tables the frame path remaps through.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "logging/log.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "stitch/camera_setup.hpp"
#include "stitch/frame_tables.hpp"
#include "stitch/stitch_geometry.hpp"

namespace lumaweave {

void LiveStitcher::prepare(const cv::Size& input_size, bool enable_async) {
  if (!enable_async && _async_processing) disable_async_processing();

  if (input_size != _input_size || !_prepared) {
    if (input_size.width <= 0 || input_size.height <= 0) {
      std::ostringstream msg;
      msg << "Invalid input size: " << input_size;
      throw std::runtime_error(msg.str());
    }
    // The stage threads read the geometry: they must not run while it is rebuilt, and no
    // buffer of the old size may come back afterwards.
    if (_async_processing) disable_async_processing();
    _prepared = false;
    _input_size = input_size;
    prepare_undistortion();
    prepare_warping();
    prepare_frame_tables();
    prepare_seamless();
    _prepared = true;
  }

  if (enable_async && !_async_processing) enable_async_processing();
}

void LiveStitcher::prepare_undistortion() {
  LOGI << "Prepare undistortion...";
  _undistorter.release();
  if (_settings.camera_info.empty()) {
    LOGW << "!!! Undistortion is not enabled !!!";
    return;
  }
  LOGI << "Loading camera info from: " << _settings.camera_info;
  cv::Mat camMatrix, distCoeffs;
  cv::Size imgSize;
  if (!load_camera_info_json(_settings.camera_info, camMatrix, distCoeffs, imgSize)) {
    char msg[1024];
    std::snprintf(msg, sizeof msg, "Failed loading camera info from %s", _settings.camera_info.c_str());
    throw std::runtime_error(msg);
  }
  LOGI << "Resolution: " << imgSize;
  LOGI << "camera matrix:\n" << camMatrix;
  LOGI << "distortion coefficents:\n" << distCoeffs;

  if (imgSize.width == 0 || imgSize.height == 0) {
    LOGW << "Camera info size is not set.";
  } else if (imgSize != _input_size) {
    const double scale = double(_input_size.width) / imgSize.width;
    if (std::abs(scale - double(_input_size.height) / imgSize.height) > 0.001) {
      LOGE << "Input image size: " << _input_size;
      LOGE << "Camera info size: " << imgSize;
      throw std::runtime_error("Incompatible camera info for input size");
    }
    LOGI << "Camera info scale by: " << scale;
    camMatrix.at<double>(0, 0) *= scale;
    camMatrix.at<double>(0, 2) *= scale;
    camMatrix.at<double>(1, 1) *= scale;
    camMatrix.at<double>(1, 2) *= scale;
    LOGI << "Scaled camera matrix:\n" << camMatrix;
  }

  LOGI << "Prepare undistorter";
  _undistorter = cv::makePtr<UndistortWarper>(cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  _undistorted_roi = _undistorter->prepare(_input_size, camMatrix, distCoeffs);
  LOGI << "Undistortion output roi: " << _undistorted_roi;
  LOGI << "Prepare undistortion done!";
}

void LiveStitcher::prepare_warping() {
  LOGI << "Prepare warping...";
  if (_settings.camera_params.empty()) throw std::runtime_error("Camera params is not set!");
  LOGI << "Loading camera params from: " << _settings.camera_params;
  std::vector<cv::detail::CameraParams> cameras;
  cv::Size imgSize;
  if (!load_camera_params(_settings.camera_params, cameras, imgSize))
    throw std::runtime_error("Failed loading camera params from " + _settings.camera_params);
  if (int(cameras.size()) != _num_cameras)
    throw std::runtime_error("Unsupported cameras number in camera params file");

  const cv::Size image_size = _input_size;
  LOGI << "Warping on image size: " << image_size;
  rescaleCameraParams(cameras, imgSize, image_size);
  const float median_focal = medianFocal(cameras);

  _warpers.assign(_num_cameras, cv::Ptr<ProjectWarper>());
  for (int i = 0; i < _num_cameras; ++i) {
    LW_OUT << "Warper " << i << ": " << _settings.warp_type << std::endl;
    _warpers[i] = createProjectWarper(_settings.warp_type, median_focal);
    if (!_warpers[i]) throw std::runtime_error("Unsupported warper type.");
  }

  std::vector<cv::Rect> project_rects(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    cv::Mat K;
    cameras[i].K().convertTo(K, CV_32F);
    project_rects[i] = _warpers[i]->prepare(image_size, K, cameras[i].R);
    LW_OUT << "Projection rect " << i << ": " << project_rects[i] << std::endl;
  }

  _warped_masks.assign(_num_cameras, cuda::GpuMat());
  const cuda::GpuMat full_mask(image_size, CV_8UC1, cv::Scalar::all(255));
  for (int i = 0; i < _num_cameras; ++i) _warpers[i]->warp(full_mask, _warped_masks[i], cuda::Stream::Null());

  const StitchGeometry g = computeStitchGeometry(project_rects[0], project_rects[1]);
  LW_OUT << "projection rect: " << g.project_rect << std::endl;
  _warped_rects = g.warped_rects;
  _warped_corners.clear();
  _warped_sizes.clear();
  for (int i = 0; i < _num_cameras; ++i) {
    _warped_corners.push_back(_warped_rects[i].tl());
    _warped_sizes.push_back(_warped_rects[i].size());
    LW_OUT << "warped rect " << i << ": " << _warped_rects[i] << std::endl;
  }
  LW_OUT << "overap: " << g.overlap << std::endl;
  _output_rects = g.output_rects;
  _crop_rects = g.crop_rects;
  for (int i = 0; i < _num_cameras; ++i) {
    LW_OUT << "output rect " << i << ": " << _output_rects[i] << std::endl;
    LW_OUT << "crop rect " << i << ": " << _crop_rects[i] << std::endl;
  }
  LW_OUT << "Warping output size: " << g.project_rect.size() << std::endl;
  _output_size = g.output_size;
  LW_OUT << "Adjusted output size: " << _output_size << std::endl;
  LW_OUT << "prepare_projection done!" << std::endl;
}


// The frame path's tables: only the part of each camera's projection that reaches the output,
// in the fixed-point form the remap reads, so a frame costs one remap per camera into the
// output (two with undistortion, unless it is fused into the projection here).
void LiveStitcher::prepare_frame_tables() {
  const bool fused = _settings.fused_warping && _undistorter;
  _frame_maps1.assign(_num_cameras, cuda::GpuMat());
  _frame_maps2.assign(_num_cameras, cuda::GpuMat());
  _undistort_map1.release();
  _undistort_map2.release();
  _undistorted_images.clear();
  _undistort_rois.assign(_num_cameras, cv::Rect());
  const bool two_pass = _undistorter && !fused;
  if (two_pass) {
    cuda::convertMaps(_undistorter->xmap(), _undistorter->ymap(), _undistort_map1, _undistort_map2);
    // Pixels the projection never reads stay black and are never undistorted.
    _undistorted_images.assign(_num_cameras, cuda::GpuMat());
    for (cuda::GpuMat& image : _undistorted_images) {
      image.create(_input_size, CV_8UC3);
      image.setTo(cv::Scalar::all(0));
    }
  }
  for (int i = 0; i < _num_cameras; ++i) {
    if (two_pass) _undistort_rois[i] = sourceBounds(*_warpers[i], _crop_rects[i], _input_size);
    buildFrameTables(*_warpers[i], fused ? _undistorter.get() : nullptr, _crop_rects[i], _frame_maps1[i],
                     _frame_maps2[i]);
  }
  _uncovered_rects = uncoveredRects(_output_size, _output_rects);
  LOGI << "Frame tables: "
       << (fused ? "undistortion fused into the projection" : (_undistorter ? "undistortion, then projection" : "projection"));
}

}  // namespace lumaweave
