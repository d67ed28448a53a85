// The projection geometry of a calibration and the stitched preview built with
// it.
#include "calib/live_calibrator_internal.hpp"
#include "calib/live_calibrator_transfers.hpp"
#include "geometry/rig_setup.hpp"
#include "logging/log.hpp"
#include "lumaweave/live_calibrator.hpp"

namespace lumaweave {

// Builds the projection geometry from a copy of _cameras. With other than two cameras it returns
// without changing anything.
void LiveCalibrator::prepare_warping() {
  LOGI << "Prepare warping";
  std::vector<cv::detail::CameraParams> cameras = _cameras;
  if (int(cameras.size()) != _num_cameras) {
    LOGE << "Cameras calib is not ready yet";
    return;
  }
  // The undistorted region is set to the full input size in prepare_undistortion, so both branches
  // give the input size.
  const cv::Size image_size = _undistorter ? _undistorted_roi.size() : _input_size;
  LOGI << "Undistorted image size: " << image_size;

  // The members change only once the whole rig is built: a failure leaves the previous one.
  static const RigWording wording{"Projection warper ", "Unsupported projection warper type.", "projection ROI: ",
                                  "Projection output size: "};
  // A failure in building the rig leaves the members alone and propagates any exception to
  // install_calibration.
  prepareRig(cameras, _calib_size, image_size, _settings.warp_type, wording)
      .install({_warpers, _warped_masks, _warped_rects, _warped_corners, _warped_sizes, _output_rects, _crop_rects,
                _output_size});
}

// Stores the new cameras and size first, because prepare_warping reads them from the members. On
// an exception they are swapped back.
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

// Undistorts each image if configured, uploads it, warps it with its camera's warper and pastes
// the crops into one black output image, which is then downloaded to output.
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
  // The warpers exist only after a calibration was installed by load or estimate.
  if (int(_warpers.size()) != _num_cameras || !_warpers[0] || !_warpers[1]) {
    LOGE << "No calibration to preview with: load or estimate one first";
    return false;
  }

  if (!_transfers) _transfers = std::make_shared<Transfers>();
  _input_images.resize(_num_cameras);
  _warped_images.resize(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    // The FRAME slots are separate from the GREY slots used by add_frame.
    const int slot = TransferBuffers::FRAME0 + i;
    cv::Mat frame;
    if (_undistorter) {
      LOGD << "Undistort and warp on image " << i;
      frame = _transfers->input(slot, _undistorter->dst_roi().size(), CV_8UC3);
      _undistorter->warp(images[i], frame);
    } else {
      LOGD << "Warp on image " << i;
      frame = _transfers->input(slot, _input_size, CV_8UC3);
      images[i].copyTo(frame);
    }
    _transfers->toDevice(slot, frame, _input_images[i]);
    _warpers[i]->warp(_input_images[i], _warped_images[i], cuda::Stream::Null());
  }

  LOGD << "Stitching of warped images";
  _transfers->output(_output_size, CV_8UC3, _output_image);
  // Pixels no camera covers are black, not what the buffer held before.
  _output_image.setTo(cv::Scalar::all(0));
  for (int i = 0; i < _num_cameras; ++i) {
    LOGD << "From " << _crop_rects[i] << " to: " << _output_rects[i];
    cuda::GpuMat dst = _output_image(_output_rects[i]);
    // Camera 1 is pasted after camera 0, so it wins wherever the output rects overlap.
    _warped_images[i](_crop_rects[i]).copyTo(dst);
  }
  _transfers->toHost(_output_image, output);
  return true;
}

}  // namespace lumaweave
