// LiveStitcher's seamless mode: the composer's stages behind the stitcher's own calls.
#include "lumaweave/fast_blenders.hpp"
#include "lumaweave/fast_compensator.hpp"
#include "lumaweave/gpu_seam_finder.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "stitch/seamless_composer.hpp"

namespace lumaweave {

// It must run after prepare_warping, whose rig it reads, and before prepare_frame_tables, because
// the composer decides which output pieces the frame tables cover. The fused condition is the same
// one prepare_frame_tables uses, so strips and frame pieces are remapped the same way.
void LiveStitcher::prepare_seamless() {
  const bool fused = _settings.fused_warping && _undistorter;
  _composer->prepare(_settings, detail::ComposerRig{_input_size, _warpers, _warped_masks, _warped_rects,
                                                    _warped_corners, _warped_sizes, _output_rects,
                                                    _undistorter.get(), fused});
  _compensator = _composer->compensator();
  _seam_finder = _composer->seam_finder();
  _blender = _composer->blender();
}

// Returns without touching the strips when there is no blended rect. camera_source picks the
// undistorted image under two-pass undistortion, which undistort_camera fills during render_frame;
// both callers run render_frame first.
void LiveStitcher::render_strips(const std::vector<cuda::GpuMat>& in_images, std::vector<cuda::GpuMat>& strips,
                                 const cv::Scalar& border, cuda::Stream& stream) {
  if (_composer->blended_rect().empty()) return;
  std::vector<const cuda::GpuMat*> sources;
  for (int i = 0; i < _num_cameras; ++i) sources.push_back(&camera_source(i, in_images));
  _composer->render_strips(sources, strips, border, stream);
}

// frame_index decides whether this frame starts a new exposure estimate.
void LiveStitcher::begin_seamless_frame(const std::vector<cuda::GpuMat>& in_images, uint64_t frame_index,
                                        cuda::Stream& stream) {
  _composer->begin_frame(in_images, frame_index, stream);
}

void LiveStitcher::seamless_frame(std::vector<cuda::GpuMat>& strips, cuda::GpuMat& output_image, cuda::Stream& stream) {
  _composer->compose(strips, output_image, stream);
}

cv::Rect LiveStitcher::blended_rect() const { return _composer->blended_rect(); }

const std::vector<cuda::GpuMat>& LiveStitcher::seam_masks() const { return _composer->seam_masks(); }

}  // namespace lumaweave
