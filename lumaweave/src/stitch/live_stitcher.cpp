#include "lumaweave/live_stitcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "logging/log.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/logging.hpp"
#include "stitch/camera_setup.hpp"
#include "stitch/stitch_geometry.hpp"

namespace lumaweave {

LiveStitcher::LiveStitcher(const Settings& settings)
    : _settings(settings), _num_cameras(2), _frame_count(0), _input_size(0, 0), _output_size(0, 0),
      _async_processing(false) {
  setup_console_logging("WARNING");
}

LiveStitcher::~LiveStitcher() { disable_async_processing(); }

// ------------------------------------------------------------------------------ preparation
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
    std::cout << "Warper " << i << ": " << _settings.warp_type << std::endl;
    _warpers[i] = createProjectWarper(_settings.warp_type, median_focal);
    if (!_warpers[i]) throw std::runtime_error("Unsupported warper type.");
  }

  std::vector<cv::Rect> project_rects(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    cv::Mat K;
    cameras[i].K().convertTo(K, CV_32F);
    project_rects[i] = _warpers[i]->prepare(image_size, K, cameras[i].R);
    std::cout << "Projection rect " << i << ": " << project_rects[i] << std::endl;
  }

  _warped_masks.assign(_num_cameras, cuda::GpuMat());
  const cuda::GpuMat full_mask(image_size, CV_8UC1, cv::Scalar::all(255));
  for (int i = 0; i < _num_cameras; ++i) _warpers[i]->warp(full_mask, _warped_masks[i], cuda::Stream::Null());

  const StitchGeometry g = computeStitchGeometry(project_rects[0], project_rects[1]);
  std::cout << "projection rect: " << g.project_rect << std::endl;
  _warped_rects = g.warped_rects;
  _warped_corners.clear();
  _warped_sizes.clear();
  for (int i = 0; i < _num_cameras; ++i) {
    _warped_corners.push_back(_warped_rects[i].tl());
    _warped_sizes.push_back(_warped_rects[i].size());
    std::cout << "warped rect " << i << ": " << _warped_rects[i] << std::endl;
  }
  std::cout << "overap: " << g.overlap << std::endl;
  _output_rects = g.output_rects;
  _crop_rects = g.crop_rects;
  for (int i = 0; i < _num_cameras; ++i) {
    std::cout << "output rect " << i << ": " << _output_rects[i] << std::endl;
    std::cout << "crop rect " << i << ": " << _crop_rects[i] << std::endl;
  }
  std::cout << "Warping output size: " << g.project_rect.size() << std::endl;
  _output_size = g.output_size;
  std::cout << "Adjusted output size: " << _output_size << std::endl;
  std::cout << "prepare_projection done!" << std::endl;
}

// ------------------------------------------------------------------------------ frames
void LiveStitcher::warp_images(const std::vector<cuda::GpuMat>& in_images, std::vector<cuda::GpuMat>& warped_images,
                               cuda::Stream& stream) {
  warped_images.resize(_num_cameras);
  if (_undistorter) {
    _undistorted_images.resize(_num_cameras);
    for (int i = 0; i < _num_cameras; ++i) {
      LOGD << "Undistortion and warping " << i;
      _undistorter->warp(in_images[i], _undistorted_images[i], stream);
      _warpers[i]->warp(_undistorted_images[i], warped_images[i], stream);
    }
  } else {
    for (int i = 0; i < _num_cameras; ++i) {
      LOGD << "Warping " << i;
      _warpers[i]->warp(in_images[i], warped_images[i], stream);
    }
  }
}

void LiveStitcher::stitch_images(const std::vector<cuda::GpuMat>& warped_images, cuda::GpuMat& output_image,
                                 cuda::Stream& stream) {
  if (output_image.size() != _output_size || output_image.type() != CV_8UC3) {
    output_image.create(_output_size, CV_8UC3);
    output_image.setTo(cv::Scalar::all(0), stream);  // once: pixels no camera covers stay black
  }
  for (int i = 0; i < _num_cameras; ++i) {
    LOGD << "Stitch image " << i;
    cuda::GpuMat dst = output_image(_output_rects[i]);
    warped_images[i](_crop_rects[i]).copyTo(dst, stream);
  }
}

bool LiveStitcher::process(const std::vector<cuda::GpuMat>& in_images, cuda::GpuMat& out_image,
                           cuda::Stream& stream) {
  LOGD << "Process...";
  if (int(in_images.size()) != _num_cameras) {
    LOGE << "Unsupported image number: " << in_images.size();
    return false;
  }
  for (int i = 0; i < _num_cameras; ++i) {
    if (in_images[i].size() != _input_size) {
      LOGE << "Unsupported image size " << i << ": " << in_images[i].size();
      return false;
    }
  }
  if (!_prepared) {
    LOGE << "Stitcher is not prepared";
    return false;
  }
  // The pipeline's threads use the same working buffers.
  if (_async_processing) {
    LOGE << "Async processing is enabled: use feed";
    return false;
  }
  // Another type would be pasted into a fresh buffer instead of the BGR output.
  for (int i = 0; i < _num_cameras; ++i) {
    if (in_images[i].type() != CV_8UC3) {
      LOGE << "Unsupported image type " << i << ": " << cv::typeToString(in_images[i].type());
      return false;
    }
  }
  // One wait for the whole frame rather than one per operation on the null stream.
  cuda::Stream& s = stream.isNull() ? _process_stream : stream;
  warp_images(in_images, _warped_images, s);
  stitch_images(_warped_images, _output_image, s);
  _output_image.copyTo(out_image, s);
  if (stream.isNull()) s.waitForCompletion();
  ++_frame_count;
  return true;
}

}  // namespace lumaweave
