// Preparation of the calibrator for an input size, and loading, saving and
// resetting the calibration.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "calib/live_calibrator_internal.hpp"
#include "logging/log.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/live_calibrator.hpp"

namespace lumaweave {

LiveCalibrator::Frame::Frame(const std::vector<ImageFeatures>& features_, const MatchesInfo& matches_info_,
                             const cv::Mat& visual_matches_)
    : features(features_), matches_info(matches_info_), visual_matches(visual_matches_.clone()) {}

bool LiveCalibrator::prepare(const cv::Size& input_size) {
  // An empty size would count as "already prepared" for a calibrator that never
  // was.
  if (input_size.width <= 0 || input_size.height <= 0) {
    LOGE << "Invalid input size: " << input_size;
    return false;
  }
  // A failed preparation of the same size is tried again.
  if (input_size == _input_size && _prepared) {
    LOGW << "Calibrator has been prepared on same input size";
    return true;
  }
  LOGV << "Reset calibrator";
  reset();
  _prepared = false;
  _input_size = input_size;
  LOGI << "Input image size: " << _input_size;

  LOGV << "Prepare undistortion";
  try {
    prepare_undistortion();
  } catch (const std::exception& e) {
    LOGE << e.what();
    return false;
  }
  const cv::Size image_size = _undistorter ? _undistorted_roi.size() : _input_size;
  LOGI << "Undistorted image size: " << image_size;

  const float scale = _settings.detect_scale;
  if (scale > 0 && scale < 1)
    _detect_size = cv::Size(int(float(_input_size.width) * scale), int(float(_input_size.height) * scale));
  else
    _detect_size = _input_size;  // no resizing
  LOGI << "Detection image size: " << _detect_size;
  if (_detect_size.width < 2 || _detect_size.height < 1) {
    LOGE << "Invalid detection image size: " << _detect_size;
    return false;
  }

  LOGD << "Set detection mask to 50 percent of the image";
  CV_Assert(_num_cameras == 2);
  _detect_masks.resize(_num_cameras);
  const int w = _detect_size.width / 2;
  for (int i = 0; i < _num_cameras; ++i) {
    _detect_masks[i] = cuda::GpuMat(_detect_size, CV_8UC1, cv::Scalar::all(0));
    // Each camera looks for features only in the half that faces the other
    // camera.
    const cv::Rect rect((1 - i) * w, 0, w, _detect_size.height);
    LOGI << "Detection mask " << i << ": " << rect;
    _detect_masks[i](rect).setTo(cv::Scalar::all(255));
  }
  _prepared = true;
  return true;
}

void LiveCalibrator::prepare_undistortion() {
  LOGI << "Prepare undistortion...";
  _undistorter.release();
  _undistorted_images.clear();
  if (_settings.camera_info.empty()) {
    LOGW << "!!! Undistortion is not enabled !!!";
    return;
  }
  LOGI << "Loading camera info from: " << _settings.camera_info;
  cv::Mat K, D;
  cv::Size imgSize;
  if (!load_camera_info_json(_settings.camera_info, K, D, imgSize)) {
    char msg[1024];
    std::snprintf(msg, sizeof msg, "Failed loading camera info from %s", _settings.camera_info.c_str());
    throw std::runtime_error(msg);
  }
  LOGI << "Resolution: " << imgSize;
  LOGI << "camera matrix:\n" << K;
  LOGI << "distortion coefficents:\n" << D;

  if (imgSize.width == 0 || imgSize.height == 0) {
    LOGW << "Camera info size is not set.";
  } else if (imgSize != _input_size) {
    const double scale = double(_input_size.width) / imgSize.width;
    // Written so that a NaN (a negative size read from the file) is refused as
    // well.
    if (!(std::abs(scale - double(_input_size.height) / imgSize.height) <= 0.001)) {
      LOGE << "Input image size: " << _input_size;
      LOGE << "Camera info size: " << imgSize;
      throw std::runtime_error("Incompatible camera info for input size");
    }
    LOGI << "Camera info scale by: " << scale;
    K.at<double>(0, 0) *= scale;
    K.at<double>(0, 2) *= scale;
    K.at<double>(1, 1) *= scale;
    K.at<double>(1, 2) *= scale;
    LOGI << "Scaled camera matrix:\n" << K;
  }

  LOGI << "Create undistorter";
  cv::Ptr<Undistorter> undistorter = cv::makePtr<Undistorter>(cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  _undistorted_roi = undistorter->prepare(_input_size, K, D, 1.0);
  LOGI << "Undistortion output roi: " << _undistorted_roi;
  // The whole undistorted frame is used, as the live stitcher does.
  _undistorted_roi = cv::Rect(0, 0, _input_size.width, _input_size.height);
  LOGI << "Adjusted undistorted roi: " << _undistorted_roi;
  _undistorter = undistorter;
  LOGI << "Prepare undistortion done!";
}

bool LiveCalibrator::load(const std::string& path) {
  const std::string filepath = path.empty() ? _settings.camera_params : path;
  LOGI << "Load camera params from: " << filepath;
  // The geometry is built for the input size: without one there is nothing to
  // scale to.
  if (!_prepared) {
    LOGE << "Calibrator is not prepared: cannot load camera params before a "
            "completed prepare";
    return false;
  }
  // Read into locals: a refused file leaves the current calibration as it was.
  std::vector<cv::detail::CameraParams> cameras;
  cv::Size calib_size;
  bool loaded = false;
  try {
    loaded = load_camera_params(filepath, cameras, calib_size);
  } catch (const cv::Exception& e) {
    LOGE << e.what();
  }
  if (!loaded) {
    LOGE << "Failed loading camera params from: " << filepath;
    return false;
  }
  if (int(cameras.size()) != _num_cameras) {
    LOGE << "Unsupported cameras number in camera params file: " << cameras.size();
    return false;
  }
  LOGV << "Prepare warping";
  return install_calibration(cameras, calib_size);
}

bool LiveCalibrator::save(const std::string& path) {
  if (_cameras.empty()) return false;
  const std::string filepath = path.empty() ? _settings.camera_params : path;
  LW_OUT << "Save camera params to: " << filepath << std::endl;
  return save_camera_params(filepath, _cameras, _calib_size);
}

void LiveCalibrator::reset() {
  LOGI << "Reset calbirator...";
  _frames.clear();
  _cameras.clear();
  _calib_size = cv::Size(0, 0);
  _warpers.clear();
}

}  // namespace lumaweave
