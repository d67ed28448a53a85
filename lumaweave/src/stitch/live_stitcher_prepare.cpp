// LiveStitcher's preparation: the camera files, their rescaling to the input size, the output
// geometry and the frame tables the frame path remaps through.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "geometry/rig_setup.hpp"
#include "logging/log.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "stitch/frame_tables.hpp"
#include "stitch/seamless_composer.hpp"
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
    prepare_seamless();  // it decides which parts of the output the frame tables cover
    prepare_frame_tables();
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
  static const RigWording wording{"Warper ", "Unsupported warper type.", "projection rect: ",
                                  "Warping output size: "};
  prepareRig(cameras, imgSize, image_size, _settings.warp_type, wording)
      .install({_warpers, _warped_masks, _warped_rects, _warped_corners, _warped_sizes, _output_rects, _crop_rects,
                _output_size});
}


// The frame path's tables: only the part of each camera's projection that reaches the output,
// in the fixed-point form the remap reads, so a frame costs one remap per camera into the
// output (two with undistortion, unless it is fused into the projection here).
void LiveStitcher::prepare_frame_tables() {
  const bool fused = _settings.fused_warping && _undistorter;
  _frame_pieces.assign(_num_cameras, {});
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
    if (two_pass) {
      _undistort_rois[i] = sourceBounds(*_warpers[i], _crop_rects[i], _input_size) | _composer->strip_source_bounds(i);
    }
    for (const cv::Rect& rect : _composer->frame_pieces(i)) {
      FramePiece piece{rect, {}, {}};
      buildFrameTables(*_warpers[i], fused ? _undistorter.get() : nullptr, rect - _warped_corners[i], piece.map1,
                       piece.map2);
      _frame_pieces[i].push_back(std::move(piece));
    }
  }
  _uncovered_rects = uncoveredRects(_output_size, _output_rects);
  LOGI << "Frame tables: "
       << (fused ? "undistortion fused into the projection" : (_undistorter ? "undistortion, then projection" : "projection"));
}

}  // namespace lumaweave
