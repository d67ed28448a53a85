// LiveStitcher's construction and its frame path: each camera's frame remapped straight into
// its output rectangle, for process and for the pipeline's warping stage.
#include "lumaweave/live_stitcher.hpp"

#include <opencv2/imgproc.hpp>

#include "cuda/output_image.hpp"
#include "logging/log.hpp"
#include "stitch/gain_multiply.hpp"
#include "stitch/seamless_composer.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/logging.hpp"

namespace lumaweave {

LiveStitcher::LiveStitcher(const Settings& settings)
    : _settings(settings), _num_cameras(2), _frame_count(0), _input_size(0, 0), _output_size(0, 0),
      _composer(std::make_unique<detail::SeamlessComposer>()), _async_processing(false) {
  setup_console_logging("WARNING");
}

LiveStitcher::~LiveStitcher() { disable_async_processing(); }

void LiveStitcher::render_frame(const std::vector<cuda::GpuMat>& in_images, cuda::GpuMat& output_image,
                                const cv::Scalar& border, cuda::Stream& stream) {
  const int type = in_images[0].type();
  if (output_image.size() != _output_size || output_image.type() != type) output_image.create(_output_size, type);
  for (const cv::Rect& r : _uncovered_rects) {
    cuda::GpuMat uncovered = output_image(r);
    uncovered.setTo(border, stream);
  }
  // Camera 1 goes last: where the output rects share a column (odd overlap), its pixels stay.
  for (int i = 0; i < _num_cameras; ++i) {
    const cuda::GpuMat& src = undistort_camera(i, in_images, border, stream);
    for (const FramePiece& piece : _frame_pieces[i]) {
      cuda::GpuMat dst = output_image(piece.rect);
      remapWithGains(src, dst, piece.map1, piece.map2, _composer->gains(i, piece.rect), border, stream);
    }
  }
}

const cuda::GpuMat& LiveStitcher::undistort_camera(int i, const std::vector<cuda::GpuMat>& in_images,
                                                   const cv::Scalar& border, cuda::Stream& stream) {
  if (_undistort_map1.empty()) {
    LOGD << "Warping " << i;
    return in_images[i];
  }
  LOGD << "Undistortion and warping " << i;
  cuda::GpuMat& undistorted = _undistorted_images[i];
  if (undistorted.type() != in_images[i].type()) {  // RGBA in the pipeline
    undistorted.create(_input_size, in_images[i].type());
    undistorted.setTo(border, stream);
  }
  const cv::Rect roi = _undistort_rois[i];
  if (!roi.empty()) {
    cuda::GpuMat part = undistorted(roi);
    cuda::remap(in_images[i], part, _undistort_map1(roi), _undistort_map2(roi), cv::INTER_LINEAR,
                cv::BORDER_CONSTANT, border, stream);
  }
  return undistorted;
}

const cuda::GpuMat& LiveStitcher::camera_source(int i, const std::vector<cuda::GpuMat>& in_images) const {
  return _undistort_map1.empty() ? in_images[i] : _undistorted_images[i];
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
  // Another type would be stitched into a fresh buffer instead of the BGR output.
  for (int i = 0; i < _num_cameras; ++i) {
    if (in_images[i].type() != CV_8UC3) {
      LOGE << "Unsupported image type " << i << ": " << cv::typeToString(in_images[i].type());
      return false;
    }
  }
  // One wait for the whole frame rather than one per operation on the null stream.
  cuda::Stream& s = stream.isNull() ? _process_stream : stream;
  // Straight into the caller's image, unless it overlaps a frame it is made from.
  bool aliased = false;
  for (const cuda::GpuMat& in : in_images) aliased = aliased || cuda::detail::sharesMemory(in, out_image);
  cuda::GpuMat& target = aliased ? _output_image : out_image;
  if (_settings.seamless) begin_seamless_frame(in_images, _frame_count, s);
  render_frame(in_images, target, cv::Scalar(), s);
  if (_settings.seamless) {
    render_strips(in_images, _blend_images, cv::Scalar(), s);
    seamless_frame(_blend_images, target, s);
  }
  if (aliased) _output_image.copyTo(out_image, s);
  if (stream.isNull()) s.waitForCompletion();
  ++_frame_count;
  return true;
}

}  // namespace lumaweave
