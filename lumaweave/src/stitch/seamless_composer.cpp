/*
 * Splits the two cameras' shared output into a blended rect in the middle of their overlap and the
 * frame pieces around it, which the stitcher remaps directly. prepare resets every table and must
 * come first; then each frame runs begin_frame for exposure gains, render_strips to remap both
 * cameras into strips the size of the blended rect, and compose to cut or blend those strips into
 * the output. Seam finding runs on a reduced grid and compares each frame with the one before it.
 * Fixed masks keep each seam inside the cameras' footprints.
 */
#include "stitch/seamless_composer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "logging/log.hpp"
#include "lumaweave/cuda/arithm.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/cuda/warping.hpp"
#include "lumaweave/fast_blenders.hpp"
#include "lumaweave/fast_compensator.hpp"
#include "lumaweave/gpu_seam_finder.hpp"
#include "stitch/frame_tables.hpp"
#include "stitch/gain_multiply.hpp"

namespace lumaweave {
namespace detail {

namespace {

// Values outside (0, 1] fall back to 1: 0.5 stays 0.5, while 0 or 1.5 become 1.0, so the seam grid
// is never larger than the blended rect.
double seamScale(double s) { return s > 0 && s <= 1 ? s : 1.0; }

// A blocking copy to the host, used only while preparing.
cv::Mat download(const cuda::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// r less b, as up to four rects: full-width bands above and below, then left and right.
std::vector<cv::Rect> subtract(const cv::Rect& r, const cv::Rect& b) {
  const cv::Rect i = r & b;
  // With no intersection, r comes back whole; if b covers all of r, every part is empty and the
  // result is empty.
  if (i.empty()) return {r};
  // Example: r = (0,0,100,50) and b = (40,10,20,60) give i = (40,10,20,40). That yields the top
  // band (0,0,100,10), an empty bottom band that is dropped, the left part (0,10,40,40) and the
  // right part (60,10,40,40).
  const cv::Rect parts[] = {cv::Rect(r.x, r.y, r.width, i.y - r.y), cv::Rect(r.x, i.br().y, r.width, r.br().y - i.br().y),
                            cv::Rect(r.x, i.y, i.x - r.x, i.height), cv::Rect(i.br().x, i.y, r.br().x - i.br().x, i.height)};
  std::vector<cv::Rect> out;
  for (const cv::Rect& p : parts)
    if (!p.empty()) out.push_back(p);
  return out;
}

}  // namespace

SeamlessComposer::~SeamlessComposer() { finish_solve(); }

// Until the blended rect is known, each camera's frame pieces are its whole output rect. With
// seamless off, or with an empty blended rect, the stitcher therefore remaps every output rect in
// full.
void SeamlessComposer::prepare(const LiveStitcher::Settings& settings, const ComposerRig& rig) {
  finish_solve();
  _settings.emplace(settings);
  // The code below indexes cameras 0 and 1 and uses 1 - i as the other camera, so it works with
  // two.
  _num_cameras = int(rig.warpers.size());
  _warped_corners = rig.warped_corners;
  _blended_rect = cv::Rect();
  _compensator.reset();
  _blender.reset();
  _seam_finder.reset();
  _blend_rects.clear();
  _blend_masks.clear();
  _blend_outside.clear();
  _blend_only.clear();
  _seam_masks.clear();
  _blend_maps1.clear();
  _blend_maps2.clear();
  _blend_bgr.clear();
  _seam_images.clear();
  _seam_previous.clear();
  _seam_foreground.clear();
  _seam_result.clear();
  _strip_sources.assign(_num_cameras, cv::Rect());
  _frame_pieces.clear();
  for (const cv::Rect& r : rig.output_rects) _frame_pieces.push_back({r});
  if (!_settings->seamless) return;
  LOGI << "Prepare seamless stages...";
  prepare_exposure(rig);
  prepare_blended_rect(rig);
  if (_blended_rect.empty()) return;
  // The blended rect lies inside the overlap, so each output rect minus it leaves at most four
  // pieces, which the strips never write.
  for (int i = 0; i < _num_cameras; ++i) _frame_pieces[i] = subtract(rig.output_rects[i], _blended_rect);
  // The seam finder needs the blend masks and the blended rect that prepare_blended_rect has just
  // set.
  if (_settings->seam_type != "no") prepare_seam_finder();
  if (_settings->blend_type == "multiband") {
    _blender = cv::makePtr<FastMultiBandBlender>(_settings->num_bands, CV_32F);
    // Both cameras sit at the blended rect's corner with its size, and the blender starts from the
    // straight-cut seam masks.
    _blender->prepare(std::vector<cv::Point>(_num_cameras, _blended_rect.tl()),
                      std::vector<cv::Size>(_num_cameras, _blended_rect.size()), _seam_masks);
    LOGI << "Multi-band blending, " << _settings->num_bands << " bands";
  }
}

// The blended rect: the middle blend_margin columns of the overlap (all of it when the margin
// is negative or not narrower).
void SeamlessComposer::prepare_blended_rect(const ComposerRig& rig) {
  const cv::Rect overlap = rig.warped_rects[0] & rig.warped_rects[1];
  const bool seams = _settings->seam_type != "no";
  const bool multiband = _settings->blend_type == "multiband";
  // The accepted values are seam mode "no" or "gc_color", blending "no" or "multiband", and at
  // least one band. These checks throw before the overlap is looked at.
  if (seams && _settings->seam_type != "gc_color")
    throw std::runtime_error("Unsupported seam finding mode: " + _settings->seam_type);
  if (!multiband && _settings->blend_type != "no")
    throw std::runtime_error("Unsupported blending mode: " + _settings->blend_type);
  if (multiband && _settings->num_bands < 1)
    throw std::runtime_error("Invalid number of bands: " + std::to_string(_settings->num_bands));
  if ((seams || multiband) && overlap.empty()) {
    LOGW << "The cameras do not overlap: no seam finding or blending";
    return;
  }
  // With neither seams nor blending there is no blended rect, and seamless mode does only exposure
  // compensation.
  if (!seams && !multiband) return;
  _blended_rect = overlap;
  // Example: an overlap 200 wide with a margin of 60 moves x on by 70 and sets the width to 60. A
  // margin of 200 or more, or a negative one, keeps the whole overlap.
  if (_settings->blend_margin >= 0 && _settings->blend_margin < overlap.width) {
    _blended_rect.x += (overlap.width - _settings->blend_margin) / 2;
    _blended_rect.width = _settings->blend_margin;
  }
  if (_blended_rect.empty()) return;
  LOGI << "Blended rect: " << _blended_rect;
  // Where the hard cut runs: camera 1 owns the columns from the start of its output rect.
  _cut = std::min(std::max(rig.output_rects[1].x - _blended_rect.x, 0), _blended_rect.width);
  for (int i = 0; i < _num_cameras; ++i) {
    const cv::Rect r = _blended_rect - rig.warped_corners[i];
    _blend_rects.push_back(r);
    // The clone gives the mask its own buffer rather than a view into the rig's warped mask.
    _blend_masks.push_back(rig.warped_masks[i](r).clone());
    _blend_maps1.emplace_back();
    _blend_maps2.emplace_back();
    buildFrameTables(*rig.warpers[i], rig.fused ? rig.undistorter : nullptr, r, _blend_maps1[i], _blend_maps2[i]);
    // Under two-pass undistortion, this records the part of the undistorted input the strip reads,
    // so that the region gets undistorted each frame as well.
    if (rig.undistorter && !rig.fused) _strip_sources[i] = sourceBounds(*rig.warpers[i], r, rig.input_size);
    // The straight cut until a seam is found: the hard cut's own split.
    cuda::GpuMat side(_blended_rect.size(), CV_8UC1, cv::Scalar::all(0));
    cuda::GpuMat half =
        side(i == 0 ? cv::Rect(0, 0, _cut, side.rows) : cv::Rect(_cut, 0, side.cols - _cut, side.rows));
    half.setTo(cv::Scalar::all(255));
    _seam_masks.emplace_back();
    // The seam mask is the blend mask on this camera's side of the cut; the setTo after the
    // compare zeroes the other side whatever copyTo left there.
    _blend_masks[i].copyTo(_seam_masks[i], side);
    cuda::GpuMat other_side;
    cuda::compare(side, cv::Scalar::all(0), other_side, cv::CMP_EQ);
    _seam_masks[i].setTo(cv::Scalar::all(0), other_side);
    _blend_outside.emplace_back();
    // Marks strip pixels outside this camera's footprint; compose fills them from the other
    // camera, and find_seams clears them from the seam mask.
    cuda::compare(_blend_masks[i], cv::Scalar::all(0), _blend_outside[i], cv::CMP_EQ);
  }
  // Pixels only one camera sees are that camera's, wherever the seam runs.
  for (int i = 0; i < _num_cameras; ++i) {
    // Pixels that only this camera sees are forced into its seam mask, so no seam can cut them
    // away. The download makes this a preparation-only step.
    cv::Mat own = download(_blend_masks[i]), other = download(_blend_masks[1 - i]);
    _blend_only.emplace_back((own != 0) & (other == 0));
    _seam_masks[i].setTo(cv::Scalar::all(255), _blend_only[i]);
  }
  _blend_bgr.resize(_num_cameras);
}

void SeamlessComposer::prepare_seam_finder() {
  // A max_bfs setting that is zero or negative falls back to 0.5.
  const float max_bfs = _settings->seam_find_max_bfs > 0 ? float(_settings->seam_find_max_bfs) : 0.5f;
  _seam_finder = cv::makePtr<cv::detail::CudaGraphCutSeamFinder>(
      _settings->seam_find_iterations, cv::detail::GraphCutSeamFinderBase::COST_COLOR,
      _settings->seam_find_terminal_cost, true, _settings->seam_find_window_min, _settings->seam_find_window_max,
      _settings->seam_find_bad_penalty, max_bfs, _settings->seam_find_gap_width);
  _seam_finder->setTemporalWeight(cv::detail::CudaGraphCutSeamFinder::temporalWeightFor(
      _settings->seam_find_temporal, _settings->seam_find_bad_penalty));
  const double scale = seamScale(_settings->seam_scale);
  // Example: a 60x720 blended rect at scale 0.5 gives a 30x360 grid; each side is at least 1.
  _seam_size = cv::Size(std::max(1, cvRound(_blended_rect.width * scale)), std::max(1, cvRound(_blended_rect.height * scale)));
  std::vector<cuda::GpuMat> masks(_num_cameras);
  std::vector<cv::Point> corners(_num_cameras, cv::Point(0, 0));
  // The blended rect's left edge is camera 0's and its right edge camera 1's, as the hard cut
  // around it: the seam may not run along them.
  const int edge = std::max(2, _seam_size.width / 20);
  for (int i = 0; i < _num_cameras; ++i) {
    cuda::resize(_blend_masks[i], masks[i], _seam_size, 0, 0, cv::INTER_NEAREST);
    // Camera 0 loses its rightmost columns and camera 1 its leftmost. This is skipped when the
    // grid is not wider than both edges together; at width 4 with an edge of 2, nothing is
    // cleared.
    if (_seam_size.width > 2 * edge) {
      cuda::GpuMat other_edge = masks[i](cv::Rect(i == 0 ? _seam_size.width - edge : 0, 0, edge, _seam_size.height));
      other_edge.setTo(cv::Scalar::all(0));
    }
    _seam_images.emplace_back(_seam_size, CV_8UC3, cv::Scalar::all(0));
    // The previous images start black, so the first frame's difference is measured against black.
    _seam_previous.emplace_back(_seam_size, CV_8UC3, cv::Scalar::all(0));
    _seam_foreground.emplace_back(_seam_size, CV_8UC1, cv::Scalar::all(0));
    _seam_result.emplace_back(_seam_size, CV_8UC1, cv::Scalar::all(0));
  }
  // All corners are zero because the masks are already in the blended rect's own grid.
  _seam_finder->setMasks(corners, masks);
  LOGI << "Seam finding on " << _seam_size << " (scale " << scale << ")";
}

// The seam at the seam scale, following the previous frame's, with what moved since then as
// foreground; scaled back up and kept inside each camera's footprint.
void SeamlessComposer::find_seams(cuda::Stream& stream) {
  for (int i = 0; i < _num_cameras; ++i) {
    // The swap keeps the last frame as the previous one without a copy, and the new frame
    // overwrites the older buffer.
    std::swap(_seam_images[i], _seam_previous[i]);
    cuda::resize(_blend_bgr[i], _seam_images[i], _seam_size, 0, 0, cv::INTER_AREA, stream);
    cuda::absdiff(_seam_images[i], _seam_previous[i], _seam_diff, stream);
    cuda::cvtColor(_seam_diff, _seam_gray, cv::COLOR_BGR2GRAY, 0, stream);
    // Scaling by 4 with saturation means a grey difference of 10 counts as 40, and any difference
    // of 64 or more counts as 255.
    _seam_gray.convertTo(_seam_foreground[i], CV_8U, 4.0, 0.0, stream);  // small changes count too
  }
  _seam_finder->findNextFrame(_seam_images, _seam_foreground, _seam_result, stream);
  upscaleSeamMasks(_seam_result[0], _seam_result[1], _seam_masks[0], _seam_masks[1], _blended_rect.size(), stream);
  // After upscaling, the footprint rules are applied again: pixels outside a camera's footprint
  // are cleared, and pixels only it sees are set.
  for (int i = 0; i < _num_cameras; ++i) {
    _seam_masks[i].setTo(cv::Scalar::all(0), _blend_outside[i], stream);
    _seam_masks[i].setTo(cv::Scalar::all(255), _blend_only[i], stream);
  }
}

void SeamlessComposer::render_strips(const std::vector<const cuda::GpuMat*>& sources,
                                     std::vector<cuda::GpuMat>& strips, const cv::Scalar& border,
                                     cuda::Stream& stream) {
  if (_blended_rect.empty()) return;
  strips.resize(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    // The strips use the same gain view as the frame pieces, cut to the blended rect, so exposure
    // matches across the strip's edges.
    remapWithGains(*sources[i], strips[i], _blend_maps1[i], _blend_maps2[i], gains(i, _blended_rect), border, stream);
  }
}

void SeamlessComposer::begin_frame(const std::vector<cuda::GpuMat>& in_images, uint64_t frame_index,
                                   cuda::Stream& stream) {
  // Without a compensator, gains returns an empty GainView and nothing is fed.
  if (!_compensator) return;
  take_up_gains(stream, false);
  // Example: with an interval of 10, frames 0, 10, 20 and so on are due. A due frame starts a feed
  // only when no solve is pending.
  const bool due = frame_index % uint64_t(_settings->expos_comp_interval) == 0;
  if (!_fed || (due && !_solve.valid())) {
    start_feed(in_images, stream);
    if (!_fed) take_up_gains(stream, true);  // the first frame waits for its gains
  }
}

// origin is r's corner in the camera's warped coordinates: r at (500,0) with corner (300,0) gives
// (200,0). The view holds either the small gain grid and its stretch tables, or the
// full-resolution gains cut to r.
GainView SeamlessComposer::gains(int i, const cv::Rect& r) const {
  GainView v;
  if (!_compensator) return v;
  const GainSet& set = _gains[_active];
  v.origin = r.tl() - _warped_corners[i];
  if (_stretch_in_remap) {
    v.small = set.small[i];
    v.xs = set.xs[i];
    v.ys = set.ys[i];
  } else {
    v.full = set.full[i](r - _warped_corners[i]);
  }
  return v;
}

void SeamlessComposer::compose(std::vector<cuda::GpuMat>& strips, cuda::GpuMat& output_image, cuda::Stream& stream) {
  if (_blended_rect.empty()) return;
  cuda::GpuMat dst = output_image(_blended_rect);
  if (!_blender) {
    // The hard cut first: the seam's masks leave pixels neither camera sees as they were.
    const cv::Rect parts[] = {cv::Rect(0, 0, _cut, dst.rows), cv::Rect(_cut, 0, dst.cols - _cut, dst.rows)};
    for (int i = 0; i < _num_cameras; ++i) {
      if (parts[i].empty()) continue;
      cuda::GpuMat part = dst(parts[i]);
      strips[i](parts[i]).copyTo(part, stream);
    }
  }
  // The pipeline's output is RGBA and process's is BGR; the seam finder and blender work on BGR.
  const bool rgba = output_image.channels() == 4;
  // Where a camera sees nothing its strip takes the other's pixels, so neither the seam's cost
  // nor the blending's coarse bands see the black beyond its footprint.
  for (int i = 0; i < _num_cameras; ++i) strips[1 - i].copyTo(strips[i], _blend_outside[i], stream);
  for (int i = 0; i < _num_cameras; ++i) {
    if (rgba) {
      cuda::cvtColor(strips[i], _blend_bgr[i], cv::COLOR_RGBA2BGR, 0, stream);
    } else {
      _blend_bgr[i] = strips[i];
    }
  }
  if (_seam_finder) {
    find_seams(stream);
    if (_blender) _blender->update(_seam_masks, stream);  // the masks were written on this stream
  }
  if (_blender) {
    for (int i = 0; i < _num_cameras; ++i) _blender->feed(i, _blend_bgr[i], stream);
    _blender->blend(_blended_image, stream);
    // Only the top-left part of the blender's result, the size of the blended rect, is written to
    // the output.
    const cuda::GpuMat result = _blended_image(cv::Rect(cv::Point(), _blended_rect.size()));
    if (rgba) {
      cuda::cvtColor(result, dst, cv::COLOR_BGR2RGBA, 0, stream);
    } else {
      result.copyTo(dst, stream);
    }
  } else {
    // Without a blender, each strip is copied through its seam mask; camera 1 is copied last and
    // wins where both masks are set, and pixels in neither mask keep the hard cut.
    for (int i = 0; i < _num_cameras; ++i) strips[i].copyTo(dst, _seam_masks[i], stream);
  }
}

}  // namespace detail
}  // namespace lumaweave
