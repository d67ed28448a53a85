// Internal: the seamless mode's stages as one piece. The composer owns their scratch buffers,
// renders each camera's pixels of the blended rect (the frame path leaves that rect to it),
// applies the exposure gains once per output pixel, finds the seam and blends. The gains are
// estimated beside the frame path: small remaps (at the compensation scale) through tables of
// their own on a side stream, the CPU solve on a worker thread, the new gains taken up by
// the first frame after they are ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/host_mem.hpp"
#include "lumaweave/cuda/stream.hpp"
#include "lumaweave/fast_warpers.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "stitch/gain_multiply.hpp"

namespace cv {
namespace detail {
class CudaGraphCutSeamFinder;
}  // namespace detail
}  // namespace cv

namespace lumaweave {

class ExposureCompensator;
class FastBlender;

namespace detail {

// The stitcher's rig as the composer sees it: output coordinates, per camera.
struct ComposerRig {
  cv::Size input_size;
  const std::vector<cv::Ptr<ProjectWarper>>& warpers;
  const std::vector<cuda::GpuMat>& warped_masks;
  const std::vector<cv::Rect>& warped_rects;
  const std::vector<cv::Point>& warped_corners;
  const std::vector<cv::Size>& warped_sizes;
  const std::vector<cv::Rect>& output_rects;
  const UndistortWarper* undistorter;  // null without undistortion
  bool fused;                          // the frame tables sample the distorted frame itself
};

class SeamlessComposer {
 public:
  SeamlessComposer() = default;
  ~SeamlessComposer();  // waits for a gains solve in flight
  SeamlessComposer(const SeamlessComposer&) = delete;
  SeamlessComposer& operator=(const SeamlessComposer&) = delete;

  // Builds the stages the settings name; throws std::runtime_error on values they cannot use.
  void prepare(const LiveStitcher::Settings& settings, const ComposerRig& rig);

  // The rect the seam and the blending work on (output coordinates); empty when they do not run.
  cv::Rect blended_rect() const { return _blended_rect; }
  // The parts of camera i's output rect the frame path renders: all of it less the blended rect.
  const std::vector<cv::Rect>& frame_pieces(int i) const { return _frame_pieces[i]; }
  // The rect of camera i's (undistorted) frame that rendering its strip reads.
  cv::Rect strip_source_bounds(int i) const { return _strip_sources[i]; }
  const std::vector<cuda::GpuMat>& seam_masks() const { return _seam_masks; }
  const cv::Ptr<ExposureCompensator>& compensator() const { return _compensator; }
  const cv::Ptr<cv::detail::CudaGraphCutSeamFinder>& seam_finder() const { return _seam_finder; }
  const cv::Ptr<FastBlender>& blender() const { return _blender; }

  // The exposure stage's part of a frame, before the frame path renders it (on the stream that
  // renders it): takes up gains a solve has finished and starts the feed when one is due.
  void begin_frame(const std::vector<cuda::GpuMat>& in_images, uint64_t frame_index, cuda::Stream& stream);
  // The gains over r (output coordinates, inside camera i's warped rect) for the frame path's
  // remap; empty without exposure compensation.
  GainView gains(int i, const cv::Rect& r) const;
  // Each camera's pixels of the blended rect, from sources[i] (what its frame tables read), with
  // their gains.
  void render_strips(const std::vector<const cuda::GpuMat*>& sources, std::vector<cuda::GpuMat>& strips,
                     const cv::Scalar& border, cuda::Stream& stream);
  // The seam and blending stages on a frame the frame path has rendered, gains applied,
  // outside the blended rect.
  void compose(std::vector<cuda::GpuMat>& strips, cuda::GpuMat& output_image, cuda::Stream& stream);

 private:
  void prepare_exposure(const ComposerRig& rig);
  void prepare_blended_rect(const ComposerRig& rig);
  void prepare_seam_finder();
  void start_feed(const std::vector<cuda::GpuMat>& in_images, cuda::Stream& stream);
  void solve_gains();
  void take_up_gains(cuda::Stream& stream, bool wait);
  void find_seams(cuda::Stream& stream);
  void finish_solve() noexcept;

  std::optional<LiveStitcher::Settings> _settings;  // set by prepare
  int _num_cameras = 0;
  cv::Rect _blended_rect;
  std::vector<cv::Point> _warped_corners;
  std::vector<std::vector<cv::Rect>> _frame_pieces;
  std::vector<cv::Rect> _strip_sources;

  // Exposure: the feed's tables, its images on the device and the host, and two sets of gain
  // maps over each warped rect (one in use, one being filled beside the frame path).
  cv::Ptr<ExposureCompensator> _compensator;
  std::vector<cv::Point> _feed_corners;
  std::vector<cv::UMat> _feed_masks;
  std::vector<cv::UMat> _feed_images;
  std::vector<cuda::GpuMat> _feed_maps1, _feed_maps2, _feed_fine, _feed_small, _feed_bgr;
  std::vector<cuda::HostMem> _feed_host;
  // Per camera: on the device the solve's map at block (or image) resolution and the taps that
  // stretch it over the warped image inside the frame path's remap; on the host backend the
  // stretched map itself.
  struct GainSet {
    std::vector<cuda::GpuMat> full, small, xs, ys;
  };
  std::vector<cuda::HostMem> _gains_host;  // the solve's gains at block or image resolution
  std::vector<cuda::GpuMat> _gains_small;  // the host backend's upload before stretching
  std::vector<cv::Size> _warped_sizes;
  bool _stretch_in_remap = false;  // the device backends: no full-size gain maps
  GainSet _gains[2];
  int _active = 0;
  bool _fed = false;
  std::future<void> _solve;  // valid while a solve is in flight or not yet taken up
  cuda::Stream _side;
  cuda::Event _feed_start{cuda::Event::DISABLE_TIMING};
  cuda::Event _feed_read{cuda::Event::DISABLE_TIMING};
  cuda::Event _gains_ready{cuda::Event::DISABLE_TIMING};

  // Seam and blending over the blended rect.
  std::vector<cv::Rect> _blend_rects;  // per camera, the blended rect in its warped image
  std::vector<cuda::GpuMat> _blend_masks, _blend_outside, _blend_only, _seam_masks;
  std::vector<cuda::GpuMat> _blend_maps1, _blend_maps2, _blend_bgr;
  int _cut = 0;  // the hard cut's column in the blended rect
  cuda::GpuMat _blended_image;
  cv::Ptr<cv::detail::CudaGraphCutSeamFinder> _seam_finder;
  cv::Ptr<FastBlender> _blender;
  cv::Size _seam_size;
  std::vector<cuda::GpuMat> _seam_images, _seam_previous, _seam_foreground, _seam_result;
  cuda::GpuMat _seam_diff, _seam_gray;
};

}  // namespace detail
}  // namespace lumaweave
