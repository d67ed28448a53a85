// LiveStitcher's seamless mode: exposure compensation, a seam that follows the scene from frame
// to frame, and multi-band blending, over the hard cut the frame path renders. The seam and the
// blending work on the blended rect (the middle of the overlap, blend_margin columns wide);
// the gains on the whole output.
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
#include "lumaweave/live_stitcher.hpp"
#include "stitch/frame_tables.hpp"
#include "stitch/gain_multiply.hpp"

namespace lumaweave {

namespace {

int compensatorKind(const std::string& name) {
  if (name == "no") return ExposureCompensator::NO;
  if (name == "gain") return ExposureCompensator::GAIN;
  if (name == "gain_blocks") return ExposureCompensator::GAIN_BLOCKS;
  if (name == "channels") return ExposureCompensator::CHANNELS;
  if (name == "channels_blocks") return ExposureCompensator::CHANNELS_BLOCKS;
  throw std::runtime_error("Unsupported exposure compensation mode: " + name);
}

// Compensation works on copies scaled by expos_comp_scale when it lies strictly in (0, 1).
double compensationScale(double s) { return s > 0 && s < 1 ? s : 1.0; }
double seamScale(double s) { return s > 0 && s <= 1 ? s : 1.0; }

cv::Mat download(const cuda::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

}  // namespace

void LiveStitcher::prepare_seamless() {
  _compensator.reset();
  _blender.reset();
  _seam_finder.reset();
  _expos_comp_corners.clear();
  _expos_comp_images.clear();
  _expos_comp_masks.clear();
  _expos_comp_maps.clear();
  _blend_rects.clear();
  _blend_corners.clear();
  _blend_sizes.clear();
  _blend_masks.clear();
  _blend_outside.clear();
  _blend_only.clear();
  _seam_masks.clear();
  _blend_maps1.clear();
  _blend_maps2.clear();
  _blend_images.clear();
  _blend_bgr.clear();
  _seam_images.clear();
  _seam_previous.clear();
  _seam_foreground.clear();
  _seam_result.clear();
  _blended_rect = cv::Rect();
  _expos_comp_fed = false;
  if (!_settings.seamless) return;
  LOGI << "Prepare seamless stages...";

  // Exposure compensation.
  const int kind = compensatorKind(_settings.expos_comp_type);
  if (kind != ExposureCompensator::NO) {
    if (_settings.expos_comp_interval < 1)
      throw std::runtime_error("Invalid exposure compensation interval: " + std::to_string(_settings.expos_comp_interval));
    if (_settings.expos_comp_nr_feeds < 1)
      throw std::runtime_error("Invalid exposure compensation feed count: " + std::to_string(_settings.expos_comp_nr_feeds));
    const bool blocks = kind == ExposureCompensator::GAIN_BLOCKS || kind == ExposureCompensator::CHANNELS_BLOCKS;
    if (blocks && _settings.expos_comp_block_size < 1)
      throw std::runtime_error("Invalid exposure compensation block size: " + std::to_string(_settings.expos_comp_block_size));
    _compensator = ExposureCompensator::createDefault(kind);
    if (auto* g = dynamic_cast<GainCompensator*>(_compensator.get())) g->setNrFeeds(_settings.expos_comp_nr_feeds);
    if (auto* c = dynamic_cast<ChannelsCompensator*>(_compensator.get())) c->setNrFeeds(_settings.expos_comp_nr_feeds);
    if (auto* b = dynamic_cast<BlocksCompensator*>(_compensator.get())) {
      b->setNrFeeds(_settings.expos_comp_nr_feeds);
      b->setNrGainsFilteringIterations(_settings.expos_comp_nr_filtering);
      b->setBlockSize(_settings.expos_comp_block_size, _settings.expos_comp_block_size);
    }
    const double scale = compensationScale(_settings.expos_comp_scale);
    const bool colour = kind == ExposureCompensator::CHANNELS || kind == ExposureCompensator::CHANNELS_BLOCKS;
    for (int i = 0; i < _num_cameras; ++i) {
      _expos_comp_corners.emplace_back(cvRound(_warped_corners[i].x * scale), cvRound(_warped_corners[i].y * scale));
      cv::Mat mask;
      cv::resize(download(_warped_masks[i]), mask, cv::Size(), scale, scale, cv::INTER_NEAREST);
      _expos_comp_masks.push_back(mask.getUMat(cv::ACCESS_READ).clone());
      _expos_comp_maps.emplace_back(_warped_sizes[i], colour ? CV_32FC3 : CV_32FC1, cv::Scalar::all(1));
    }
    _expos_comp_images.resize(_num_cameras);
    _expos_comp_warped.resize(_num_cameras);
    LOGI << "Exposure compensation: " << _settings.expos_comp_type << ", every " << _settings.expos_comp_interval
         << " frames at scale " << scale;
  }

  // The blended rect: the middle blend_margin columns of the overlap (all of it when the
  // margin is negative or not narrower).
  const cv::Rect overlap = _warped_rects[0] & _warped_rects[1];
  const bool seams = _settings.seam_type != "no";
  const bool multiband = _settings.blend_type == "multiband";
  if (seams && _settings.seam_type != "gc_color")
    throw std::runtime_error("Unsupported seam finding mode: " + _settings.seam_type);
  if (!multiband && _settings.blend_type != "no")
    throw std::runtime_error("Unsupported blending mode: " + _settings.blend_type);
  if (multiband && _settings.num_bands < 1)
    throw std::runtime_error("Invalid number of bands: " + std::to_string(_settings.num_bands));
  if ((seams || multiband) && overlap.empty()) {
    LOGW << "The cameras do not overlap: no seam finding or blending";
    return;
  }
  if (!seams && !multiband) return;
  _blended_rect = overlap;
  if (_settings.blend_margin >= 0 && _settings.blend_margin < overlap.width) {
    _blended_rect.x += (overlap.width - _settings.blend_margin) / 2;
    _blended_rect.width = _settings.blend_margin;
  }
  if (_blended_rect.empty()) return;
  LOGI << "Blended rect: " << _blended_rect;
  // Where the hard cut runs: camera 1 owns the columns from the start of its output rect.
  const int cut = std::min(std::max(_output_rects[1].x - _blended_rect.x, 0), _blended_rect.width);
  const bool fused = _settings.fused_warping && _undistorter;
  for (int i = 0; i < _num_cameras; ++i) {
    const cv::Rect r = _blended_rect - _warped_corners[i];
    _blend_rects.push_back(r);
    _blend_corners.push_back(_blended_rect.tl());
    _blend_sizes.push_back(_blended_rect.size());
    _blend_masks.push_back(_warped_masks[i](r).clone());
    _blend_maps1.emplace_back();
    _blend_maps2.emplace_back();
    buildFrameTables(*_warpers[i], fused ? _undistorter.get() : nullptr, r, _blend_maps1[i], _blend_maps2[i]);
    if (!_undistort_map1.empty()) _undistort_rois[i] |= sourceBounds(*_warpers[i], r, _input_size);
    // The straight cut until a seam is found: the hard cut's own split.
    cuda::GpuMat side(_blended_rect.size(), CV_8UC1, cv::Scalar::all(0));
    cuda::GpuMat half = side(i == 0 ? cv::Rect(0, 0, cut, side.rows) : cv::Rect(cut, 0, side.cols - cut, side.rows));
    half.setTo(cv::Scalar::all(255));
    _seam_masks.emplace_back();
    _blend_masks[i].copyTo(_seam_masks[i], side);
    cuda::GpuMat other_side;
    cuda::compare(side, cv::Scalar::all(0), other_side, cv::CMP_EQ);
    _seam_masks[i].setTo(cv::Scalar::all(0), other_side);
    _blend_outside.emplace_back();
    cuda::compare(_blend_masks[i], cv::Scalar::all(0), _blend_outside[i], cv::CMP_EQ);
  }
  // Pixels only one camera sees are that camera's, wherever the seam runs.
  for (int i = 0; i < _num_cameras; ++i) {
    cv::Mat own = download(_blend_masks[i]), other = download(_blend_masks[1 - i]);
    _blend_only.emplace_back((own != 0) & (other == 0));
    _seam_masks[i].setTo(cv::Scalar::all(255), _blend_only[i]);
  }
  _blend_images.resize(_num_cameras);
  _blend_bgr.resize(_num_cameras);

  if (seams) {
    const float max_bfs = _settings.seam_find_max_bfs > 0 ? float(_settings.seam_find_max_bfs) : 0.5f;
    _seam_finder = cv::makePtr<cv::detail::CudaGraphCutSeamFinder>(
        _settings.seam_find_iterations, cv::detail::GraphCutSeamFinderBase::COST_COLOR,
        _settings.seam_find_terminal_cost, true, _settings.seam_find_window_min, _settings.seam_find_window_max,
        _settings.seam_find_bad_penalty, max_bfs, _settings.seam_find_gap_width);
    _seam_finder->setTemporalWeight(cv::detail::CudaGraphCutSeamFinder::temporalWeightFor(
        _settings.seam_find_temporal, _settings.seam_find_bad_penalty));
    const double scale = seamScale(_settings.seam_scale);
    _seam_size = cv::Size(std::max(1, cvRound(_blended_rect.width * scale)), std::max(1, cvRound(_blended_rect.height * scale)));
    std::vector<cuda::GpuMat> masks(_num_cameras);
    std::vector<cv::Point> corners(_num_cameras, cv::Point(0, 0));
    // The blended rect's left edge is camera 0's and its right edge camera 1's, as the hard cut
    // around it: the seam may not run along them.
    const int edge = std::max(2, _seam_size.width / 20);
    for (int i = 0; i < _num_cameras; ++i) {
      cuda::resize(_blend_masks[i], masks[i], _seam_size, 0, 0, cv::INTER_NEAREST);
      if (_seam_size.width > 2 * edge) {
        cuda::GpuMat other_edge = masks[i](cv::Rect(i == 0 ? _seam_size.width - edge : 0, 0, edge, _seam_size.height));
        other_edge.setTo(cv::Scalar::all(0));
      }
      _seam_images.emplace_back(_seam_size, CV_8UC3, cv::Scalar::all(0));
      _seam_previous.emplace_back(_seam_size, CV_8UC3, cv::Scalar::all(0));
      _seam_foreground.emplace_back(_seam_size, CV_8UC1, cv::Scalar::all(0));
      _seam_result.emplace_back(_seam_size, CV_8UC1, cv::Scalar::all(0));
    }
    _seam_finder->setMasks(corners, masks);
    LOGI << "Seam finding on " << _seam_size << " (scale " << scale << ")";
  }
  if (multiband) {
    _blender = cv::makePtr<FastMultiBandBlender>(_settings.num_bands, CV_32F);
    _blender->prepare(_blend_corners, _blend_sizes, _seam_masks);
    LOGI << "Multi-band blending, " << _settings.num_bands << " bands";
  }
}

// Host copies of the whole warped frames at the compensation scale, fed to the compensator;
// its gains stretched back to the warped sizes and uploaded.
void LiveStitcher::feed_exposure(const std::vector<cuda::GpuMat>& in_images, cuda::Stream& stream) {
  const double scale = compensationScale(_settings.expos_comp_scale);
  for (int i = 0; i < _num_cameras; ++i) {
    const cuda::GpuMat* src = &in_images[i];
    if (_undistorter) {
      _undistorter->warp(in_images[i], _expos_comp_undistorted, stream);
      src = &_expos_comp_undistorted;
    }
    _warpers[i]->warp(*src, _expos_comp_warped[i], stream);
    cuda::GpuMat small;
    cuda::resize(_expos_comp_warped[i], small, cv::Size(), scale, scale, cv::INTER_LINEAR, stream);
    stream.waitForCompletion();
    cv::Mat host = download(small);
    if (host.channels() == 4) cv::cvtColor(host, host, cv::COLOR_RGBA2BGR);
    _expos_comp_images[i] = host.getUMat(cv::ACCESS_READ).clone();
  }
  _compensator->feed(_expos_comp_corners, _expos_comp_images, _expos_comp_masks);
  std::vector<cv::UMat> maps;
  _compensator->gain_maps(maps);
  std::vector<cv::Mat> gains;
  if (maps.empty()) _compensator->getMatGains(gains);
  for (int i = 0; i < _num_cameras; ++i) {
    cv::Mat stretched;
    if (!maps.empty()) {
      cv::resize(maps[i].getMat(cv::ACCESS_READ), stretched, _warped_sizes[i], 0, 0, cv::INTER_LINEAR);
    } else {
      // One gain (or one per channel) for the whole image.
      cv::Scalar g;
      for (int c = 0; c < gains[i].rows * gains[i].cols && c < 4; ++c) g[c] = gains[i].at<double>(c);
      if (gains[i].total() == 1) g = cv::Scalar::all(g[0]);
      stretched = cv::Mat(_warped_sizes[i], _expos_comp_maps[i].type(), g);
    }
    if (stretched.type() != _expos_comp_maps[i].type()) stretched.convertTo(stretched, _expos_comp_maps[i].type());
    _expos_comp_maps[i].upload(stretched, stream);
  }
  _expos_comp_fed = true;
}

// The seam at the seam scale, following the previous frame's, with what moved since then as
// foreground; scaled back up and kept inside each camera's footprint.
void LiveStitcher::find_seams(cuda::Stream& stream) {
  for (int i = 0; i < _num_cameras; ++i) {
    std::swap(_seam_images[i], _seam_previous[i]);
    cuda::resize(_blend_bgr[i], _seam_images[i], _seam_size, 0, 0, cv::INTER_AREA, stream);
    cuda::absdiff(_seam_images[i], _seam_previous[i], _seam_diff, stream);
    cuda::cvtColor(_seam_diff, _seam_gray, cv::COLOR_BGR2GRAY, 0, stream);
    _seam_gray.convertTo(_seam_foreground[i], CV_8U, 4.0, 0.0, stream);  // small changes count too
  }
  _seam_finder->findNextFrame(_seam_images, _seam_foreground, _seam_result, stream);
  upscaleSeamMasks(_seam_result[0], _seam_result[1], _seam_masks[0], _seam_masks[1], _blended_rect.size(), stream);
  for (int i = 0; i < _num_cameras; ++i) {
    _seam_masks[i].setTo(cv::Scalar::all(0), _blend_outside[i], stream);
    _seam_masks[i].setTo(cv::Scalar::all(255), _blend_only[i], stream);
  }
}

void LiveStitcher::render_strips(const std::vector<cuda::GpuMat>& in_images, std::vector<cuda::GpuMat>& strips,
                                 const cv::Scalar& border, cuda::Stream& stream) {
  if (_blended_rect.empty()) return;
  strips.resize(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    cuda::remap(camera_source(i, in_images), strips[i], _blend_maps1[i], _blend_maps2[i], cv::INTER_LINEAR,
                cv::BORDER_CONSTANT, border, stream);
  }
}

void LiveStitcher::seamless_frame(const std::vector<cuda::GpuMat>& in_images, std::vector<cuda::GpuMat>& strips,
                                  cuda::GpuMat& output_image, uint64_t frame_index, cuda::Stream& stream) {
  if (_compensator) {
    if (!_expos_comp_fed || frame_index % uint64_t(_settings.expos_comp_interval) == 0) feed_exposure(in_images, stream);
    for (int i = 0; i < _num_cameras; ++i) {
      cuda::GpuMat out = output_image(_output_rects[i]);
      multiplyGains(out, _expos_comp_maps[i](_crop_rects[i]), stream);
      if (!_blended_rect.empty()) multiplyGains(strips[i], _expos_comp_maps[i](_blend_rects[i]), stream);
    }
  }
  if (_blended_rect.empty()) return;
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
  cuda::GpuMat dst = output_image(_blended_rect);
  if (_blender) {
    for (int i = 0; i < _num_cameras; ++i) _blender->feed(i, _blend_bgr[i], stream);
    _blender->blend(_blended_image, stream);
    const cuda::GpuMat result = _blended_image(cv::Rect(cv::Point(), _blended_rect.size()));
    if (rgba) {
      cuda::cvtColor(result, dst, cv::COLOR_BGR2RGBA, 0, stream);
    } else {
      result.copyTo(dst, stream);
    }
  } else {
    for (int i = 0; i < _num_cameras; ++i) strips[i].copyTo(dst, _seam_masks[i], stream);
  }
}

}  // namespace lumaweave
