// The seamless mode's exposure gains, estimated beside the frame path. A feed frame queues
// small remaps of its frames on a side stream (after the frame's own work, and before the
// frame stream may reuse those frames) and their download; a worker thread waits for them,
// runs the compensator on the CPU and uploads the gains into the set not in use; the first
// frame that finds them ready makes its stream wait for the upload and swaps the sets.
#include <chrono>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "cuda/backend.hpp"
#include "geometry/compose_maps.hpp"
#include "logging/log.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/cuda/warping.hpp"
#include "lumaweave/fast_compensator.hpp"
#include "stitch/seamless_composer.hpp"

namespace lumaweave {
namespace detail {

namespace {

int compensatorKind(const std::string& name) {
  if (name == "no") return ExposureCompensator::NO;
  if (name == "gain") return ExposureCompensator::GAIN;
  if (name == "gain_blocks") return ExposureCompensator::GAIN_BLOCKS;
  if (name == "channels") return ExposureCompensator::CHANNELS;
  if (name == "channels_blocks") return ExposureCompensator::CHANNELS_BLOCKS;
  throw std::runtime_error("Unsupported exposure compensation mode: " + name);
}

cv::Mat download(const cuda::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// Compensation works on copies scaled by expos_comp_scale when it lies strictly in (0, 1).
double compensationScale(double s) { return s > 0 && s < 1 ? s : 1.0; }

// Tables from the warped image at size small to the camera's frame: the projection's maps sampled
// at the small image's pixel centres (as a linear resize of the warped image would read them),
// composed with the undistortion when there is one, so the feed reads the frame itself.
void buildFeedTables(const ProjectWarper& warper, const UndistortWarper* undistorter, cv::Size small,
                     cuda::GpuMat& map1, cuda::GpuMat& map2) {
  cv::Mat x, y;
  cv::resize(download(warper.xmap()), x, small, 0, 0, cv::INTER_LINEAR);
  cv::resize(download(warper.ymap()), y, small, 0, 0, cv::INTER_LINEAR);
  cuda::GpuMat px(x), py(y);
  if (undistorter) {
    cuda::GpuMat ux, uy;
    composeMaps(undistorter->xmap(), undistorter->ymap(), px, py, ux, uy, cuda::Stream::Null());
    cuda::convertMaps(ux, uy, map1, map2);
  } else {
    cuda::convertMaps(px, py, map1, map2);
  }
}

}  // namespace

void SeamlessComposer::prepare_exposure(const ComposerRig& rig) {
  _feed_corners.clear();
  _feed_masks.clear();
  _feed_images.clear();
  _feed_maps1.clear();
  _feed_maps2.clear();
  _feed_fine.assign(_num_cameras, cuda::GpuMat());
  _feed_small.assign(_num_cameras, cuda::GpuMat());
  _feed_bgr.assign(_num_cameras, cuda::GpuMat());
  _feed_host.assign(_num_cameras, cuda::HostMem());
  _gains_host.assign(_num_cameras, cuda::HostMem());
  _gains_small.assign(_num_cameras, cuda::GpuMat());
  _gains[0] = GainSet();
  _gains[1] = GainSet();
  _warped_sizes = rig.warped_sizes;
  _stretch_in_remap = !cuda::detail::useOpenCV();
  _active = 0;
  _fed = false;
  const int kind = compensatorKind(_settings->expos_comp_type);
  if (kind == ExposureCompensator::NO) return;
  if (_settings->expos_comp_interval < 1)
    throw std::runtime_error("Invalid exposure compensation interval: " + std::to_string(_settings->expos_comp_interval));
  if (_settings->expos_comp_nr_feeds < 1)
    throw std::runtime_error("Invalid exposure compensation feed count: " + std::to_string(_settings->expos_comp_nr_feeds));
  const bool blocks = kind == ExposureCompensator::GAIN_BLOCKS || kind == ExposureCompensator::CHANNELS_BLOCKS;
  if (blocks && _settings->expos_comp_block_size < 1)
    throw std::runtime_error("Invalid exposure compensation block size: " + std::to_string(_settings->expos_comp_block_size));
  _compensator = ExposureCompensator::createDefault(kind);
  if (auto* g = dynamic_cast<GainCompensator*>(_compensator.get())) g->setNrFeeds(_settings->expos_comp_nr_feeds);
  if (auto* c = dynamic_cast<ChannelsCompensator*>(_compensator.get())) c->setNrFeeds(_settings->expos_comp_nr_feeds);
  if (auto* b = dynamic_cast<BlocksCompensator*>(_compensator.get())) {
    b->setNrFeeds(_settings->expos_comp_nr_feeds);
    b->setNrGainsFilteringIterations(_settings->expos_comp_nr_filtering);
    b->setBlockSize(_settings->expos_comp_block_size, _settings->expos_comp_block_size);
  }
  const double scale = compensationScale(_settings->expos_comp_scale);
  const bool colour = kind == ExposureCompensator::CHANNELS || kind == ExposureCompensator::CHANNELS_BLOCKS;
  for (int i = 0; i < _num_cameras; ++i) {
    _feed_corners.emplace_back(cvRound(rig.warped_corners[i].x * scale), cvRound(rig.warped_corners[i].y * scale));
    cv::Mat mask;
    cv::resize(download(rig.warped_masks[i]), mask, cv::Size(), scale, scale, cv::INTER_NEAREST);
    _feed_masks.push_back(mask.getUMat(cv::ACCESS_READ).clone());
    _feed_maps1.emplace_back();
    _feed_maps2.emplace_back();
    // Small scales: twice the size, then 2x2 averages, so the gains see means, not point samples.
    buildFeedTables(*rig.warpers[i], rig.undistorter, mask.size() * (scale <= 0.5 ? 2 : 1), _feed_maps1[i],
                    _feed_maps2[i]);
    const int type = colour ? CV_32FC3 : CV_32FC1;
    for (GainSet& set : _gains) {
      if (_stretch_in_remap) {
        set.full.emplace_back();
        set.small.emplace_back(1, 1, type, cv::Scalar::all(1));
        set.xs.emplace_back(gainTaps(1, rig.warped_sizes[i].width));
        set.ys.emplace_back(gainTaps(1, rig.warped_sizes[i].height));
      } else {
        set.full.emplace_back(rig.warped_sizes[i], type, cv::Scalar::all(1));
        set.small.emplace_back();
        set.xs.emplace_back();
        set.ys.emplace_back();
      }
    }
  }
  _feed_images.resize(_num_cameras);
  LOGI << "Exposure compensation: " << _settings->expos_comp_type << ", every " << _settings->expos_comp_interval
       << " frames at scale " << scale;
}

void SeamlessComposer::start_feed(const std::vector<cuda::GpuMat>& in_images, cuda::Stream& stream) {
  _feed_start.record(stream);
  _side.waitEvent(_feed_start);
  for (int i = 0; i < _num_cameras; ++i) {
    const bool fine = _feed_maps1[i].size() != _feed_masks[i].size();
    cuda::remap(in_images[i], fine ? _feed_fine[i] : _feed_small[i], _feed_maps1[i], _feed_maps2[i], cv::INTER_LINEAR,
                cv::BORDER_CONSTANT, cv::Scalar(), _side);
    if (fine) cuda::resize(_feed_fine[i], _feed_small[i], _feed_masks[i].size(), 0, 0, cv::INTER_AREA, _side);
    const cuda::GpuMat* bgr = &_feed_small[i];
    if (_feed_small[i].channels() == 4) {
      cuda::cvtColor(_feed_small[i], _feed_bgr[i], cv::COLOR_RGBA2BGR, 0, _side);
      bgr = &_feed_bgr[i];
    }
    cuda::download(*bgr, _feed_host[i], _side);
  }
  _feed_read.record(_side);
  stream.waitEvent(_feed_read);  // the frames outlive the side stream's reads of them
  _solve = std::async(std::launch::async, [this] { solve_gains(); });
}

// On the worker thread: nothing here touches what the frame path uses.
void SeamlessComposer::solve_gains() {
  _feed_read.waitForCompletion();
  for (int i = 0; i < _num_cameras; ++i) _feed_images[i] = _feed_host[i].createMatHeader().getUMat(cv::ACCESS_READ).clone();
  _compensator->feed(_feed_corners, _feed_images, _feed_masks);
  std::vector<cv::UMat> maps;
  _compensator->gain_maps(maps);
  std::vector<cv::Mat> gains;
  if (maps.empty()) _compensator->getMatGains(gains);
  GainSet& target = _gains[1 - _active];
  for (int i = 0; i < _num_cameras; ++i) {
    const int type = _stretch_in_remap ? target.small[i].type() : target.full[i].type();
    cv::Mat m;
    cv::Scalar g;
    if (!maps.empty()) {
      // Block (or image) resolution, stretched over the warped rect on the device.
      m = maps[i].getMat(cv::ACCESS_READ);
      if (m.type() != type) m.convertTo(m, type);
    } else {
      // One gain (or one per channel) for the whole image: a single cell.
      for (int c = 0; c < gains[i].rows * gains[i].cols && c < 4; ++c) g[c] = gains[i].at<double>(c);
      if (gains[i].total() == 1) g = cv::Scalar::all(g[0]);
      m = cv::Mat(1, 1, type, g);
    }
    if (!_stretch_in_remap && maps.empty()) {
      target.full[i].setTo(g, _side);
      continue;
    }
    _gains_host[i].create(m.rows, m.cols, m.type());
    m.copyTo(_gains_host[i].createMatHeader());
    if (!_stretch_in_remap) {
      cuda::upload(_gains_host[i], _gains_small[i], _side);
      cuda::resize(_gains_small[i], target.full[i], target.full[i].size(), 0, 0, cv::INTER_LINEAR, _side);
      continue;
    }
    // The remap stretches the cells itself; its taps change only with the map's size.
    if (target.small[i].size() != m.size()) {
      target.xs[i].upload(gainTaps(m.cols, _warped_sizes[i].width), _side);
      target.ys[i].upload(gainTaps(m.rows, _warped_sizes[i].height), _side);
    }
    cuda::upload(_gains_host[i], target.small[i], _side);
  }
  _gains_ready.record(_side);
}

// Takes up gains a finished solve left (or, with wait, the one in flight), rethrowing its error.
void SeamlessComposer::take_up_gains(cuda::Stream& stream, bool wait) {
  if (!_solve.valid()) return;
  if (!wait && _solve.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  std::future<void> solve = std::move(_solve);
  solve.get();
  stream.waitEvent(_gains_ready);
  _active = 1 - _active;
  _fed = true;
}

void SeamlessComposer::finish_solve() noexcept {
  if (!_solve.valid()) return;
  try {
    _solve.get();
  } catch (const std::exception& e) {
    LOGW << "Exposure gains dropped: " << e.what();
  }
}

}  // namespace detail
}  // namespace lumaweave
