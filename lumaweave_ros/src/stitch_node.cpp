/*
 * Runs the stitching node. Two camera subscriptions feed a time synchroniser, whose pairs go into
 * a one-slot mailbox. A worker thread takes the newest pair, converts it to BGR and either
 * stitches it at once or feeds the asynchronous pipeline; stitched images go out on
 * stitched/image. When lazy, the camera subscriptions follow the output's subscriber count, and
 * calibration services run on their own queue and spinner. _mailbox_mutex guards the mailbox and
 * last pair, _stitch_mutex the stitcher and its buffers, _stats_mutex the counters the diagnostics
 * timer publishes, and _subscribe_mutex the subscription state.
 */
#include "stitch_node.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cv_bridge/cv_bridge.h>
#include <opencv2/imgproc.hpp>
#include <sensor_msgs/image_encodings.h>

#include "image_input.hpp"
#include "library_messages.hpp"
#include "lumaweave/settings_file.hpp"

namespace lumaweave_ros {

using lumaweave::LiveCalibrator;
using lumaweave::LiveStitcher;
namespace cuda = lumaweave::cuda;

// Text whose first non-blank character is '{' is returned as inline JSON; anything else is a file
// path. An empty parameter fails the first test and is then refused, while a blank but non-empty
// one is treated as a path.
std::string loadSettingsText(const std::string& param) {
  const auto first = param.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && param[first] == '{') return param;
  if (param.empty()) throw std::runtime_error("parameter ~settings is not set (a settings file path or inline JSON)");
  // A directory opens as a stream that reads nothing, and empty text means "defaults" to the
  // library: both would start the node on settings the user never wrote.
  std::error_code ec;
  // Passing ec keeps is_directory from throwing: an error counts as not a directory, and the open
  // below reports it.
  if (std::filesystem::is_directory(param, ec))
    throw std::runtime_error("settings file '" + param + "' is a directory");
  std::ifstream in(param);
  if (!in) throw std::runtime_error("cannot read settings file '" + param + "'");
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos)
    throw std::runtime_error("settings file '" + param + "' is empty");
  // The camera files named in the document are beside it, not in the node's working directory
  // (~/.ros under roslaunch): their paths are resolved against the document's folder.
  try {
    // The library reads the file again by its path; the text read above only serves the emptiness
    // check.
    return lumaweave::load_settings_file(param);
  } catch (const std::exception& e) {
    throw std::runtime_error("settings do not load (" + param + "): " + e.what());
  }
}

namespace {

template <typename T>
T param(const ros::NodeHandle& pnh, const std::string& name, const T& fallback) {
  T value = fallback;
  pnh.param(name, value, fallback);
  return value;
}

template <typename S>
S parseSettings(const std::string& text, const ros::NodeHandle& pnh) {
  try {
    return S(text);
  } catch (const std::exception& e) {
    // Only the first 200 characters of the parameter are quoted, since it may hold a whole inline
    // JSON document.
    throw std::runtime_error("settings do not load (" + param<std::string>(pnh, "settings", "").substr(0, 200) +
                             "): " + e.what());
  }
}

}  // namespace

StitchNode::StitchNode(const ros::NodeHandle& nh, const ros::NodeHandle& pnh)
    : _nh(nh),
      _pnh(pnh),
      _settings_text((routeLibraryMessages(), loadSettingsText(param<std::string>(pnh, "settings", "")))),
      _it(_nh),
      _stitch_settings(parseSettings<LiveStitcher::Settings>(_settings_text, pnh)),
      _calib_settings(parseSettings<LiveCalibrator::Settings>(_settings_text, pnh)) {
  _frame_id = param<std::string>(pnh, "frame_id", "stitched");
  _async = param<bool>(pnh, "async", false);
  // With no ~calibration_file, estimates are saved to the camera_params named in the calibration
  // settings, which may be empty; onEstimate then refuses.
  _calibration_file = param<std::string>(pnh, "calibration_file", _calib_settings.camera_params);
  // The camera queue is clamped to at least 1 and the synchroniser queue to at least 2, whatever
  // the parameters say.
  _queue_size = std::max(1, param<int>(pnh, "queue_size", 5));
  _lazy = param<bool>(pnh, "lazy", true);
  const int sync_queue_size = std::max(2, param<int>(pnh, "sync_queue_size", 10));
  const double slop = param<double>(pnh, "slop", 0.01);
  const double status_rate = param<double>(pnh, "status_rate", 1.0);
  // Written as !(slop >= 0) so that NaN is refused along with negatives.
  if (!(slop >= 0)) throw std::runtime_error("parameter ~slop must be a non-negative number of seconds");
  ROS_INFO_STREAM("lumaweave_node: " << (_async ? "asynchronous pipeline" : "synchronous stitching") << ", slop "
                                     << slop << " s\n"
                                     << _stitch_settings.to_string());

  _stitcher = makeStitcher();
  _calibrator = std::make_unique<LiveCalibrator>(_calib_settings);
  // Frames go through page-locked buffers; where the device reads host memory directly (the
  // integrated GPUs of the boards) the stitcher works on them in place.
  _mapped = cuda::HostMem::sharesMemoryWithDevice();
  // Input and output buffers are shared with the device when it reads host memory, otherwise
  // page-locked for copies; the RGBA output buffer of the async path is always page-locked.
  for (auto& buffer : _pinned_in) buffer = cuda::HostMem(_mapped ? cuda::HostMem::SHARED : cuda::HostMem::PAGE_LOCKED);
  _pinned_out = cuda::HostMem(_mapped ? cuda::HostMem::SHARED : cuda::HostMem::PAGE_LOCKED);
  _pinned_rgba_out = cuda::HostMem(cuda::HostMem::PAGE_LOCKED);

  // The worker starts before any subscription, so it is already waiting on the mailbox when the
  // first pair arrives.
  _worker = std::thread([this] { workLoop(); });

  // The ledger hears each frame before the synchroniser does (callbacks run in registration order).
  _left_sub.registerCallback(boost::function<void(const ImagePtr&)>([this](const ImagePtr& m) { onFrame(0, m); }));
  _right_sub.registerCallback(boost::function<void(const ImagePtr&)>([this](const ImagePtr& m) { onFrame(1, m); }));
  _sync = std::make_unique<message_filters::Synchronizer<Policy>>(Policy(sync_queue_size), _left_sub, _right_sub);
  // The slop bounds how far apart the two stamps of a pair may be.
  _sync->setMaxIntervalDuration(ros::Duration(slop));
  _sync->registerCallback(&StitchNode::onPair, this);

  const image_transport::SubscriberStatusCallback on_change = [this](const image_transport::SingleSubscriberPublisher&) {
    updateSubscription();
  };
  // The same callback runs on connect and disconnect, so the cameras are subscribed or dropped as
  // stitched/image gains or loses its subscribers.
  _stitched_pub = _it.advertise("stitched/image", 1, on_change, on_change);
  // The calibration topics are latched: a late subscriber still gets the last matches, coverage
  // and preview images.
  _matches_pub = _nh.advertise<sensor_msgs::Image>("calibrate/matches", 1, true);
  _coverage_pub = _nh.advertise<sensor_msgs::Image>("calibrate/coverage", 1, true);
  _preview_pub = _nh.advertise<sensor_msgs::Image>("calibrate/preview", 1, true);
  _status_pub = _nh.advertise<diagnostic_msgs::DiagnosticArray>("diagnostics", 10);
  // Called once here so that with ~lazy false the cameras are subscribed immediately.
  updateSubscription();

  if (status_rate > 0) _status_timer = _nh.createTimer(ros::Duration(1.0 / status_rate), &StitchNode::publishStatus, this);

  ros::NodeHandle service_nh(_nh);
  // Services get their own queue and single spinner thread, so a long estimate never blocks frames
  // or the status timer on the global queue.
  service_nh.setCallbackQueue(&_service_queue);
  _add_pair_srv = service_nh.advertiseService("calibrate/add_pair", &StitchNode::onAddPair, this);
  _estimate_srv = service_nh.advertiseService("calibrate/estimate", &StitchNode::onEstimate, this);
  _reset_srv = service_nh.advertiseService("calibrate/reset", &StitchNode::onReset, this);
  _service_spinner = std::make_unique<ros::AsyncSpinner>(1, &_service_queue);
  _service_spinner->start();
}

// Teardown order: services stop first, then no subscription changes can arrive, the cameras are
// dropped so no new pairs come, the worker is woken and joined, and finally the stitcher is
// destroyed under its lock.
StitchNode::~StitchNode() {
  _service_spinner.reset();
  _stitched_pub.shutdown();  // no more subscription changes from here on
  {
    std::lock_guard<std::mutex> lock(_subscribe_mutex);
    _left_sub.unsubscribe();
    _right_sub.unsubscribe();
    _subscribed = false;
  }
  {
    std::lock_guard<std::mutex> lock(_mailbox_mutex);
    _stopping = true;
  }
  _mailbox_cond.notify_all();
  if (_worker.joinable()) _worker.join();
  std::lock_guard<std::mutex> lock(_stitch_mutex);
  _stitcher.reset();  // stops the pipeline before the publishers go
}

void StitchNode::updateSubscription() {
  std::lock_guard<std::mutex> lock(_subscribe_mutex);
  // Example: with ~lazy true and no subscribers, wanted is false and the cameras get unsubscribed;
  // with ~lazy false they are always wanted.
  const bool wanted = !_lazy || _stitched_pub.getNumSubscribers() > 0;
  if (wanted == _subscribed) return;
  if (wanted) {
    _left_sub.subscribe(_it, "left/image_raw", _queue_size);
    _right_sub.subscribe(_it, "right/image_raw", _queue_size);
    ROS_DEBUG("cameras subscribed");
  } else {
    _left_sub.unsubscribe();
    _right_sub.unsubscribe();
    ROS_DEBUG("nobody listens: cameras unsubscribed");
  }
  _subscribed = wanted;
}

void StitchNode::onFrame(int camera, const ImagePtr& msg) { _ledger.received(camera, msg->header.stamp); }

// The mailbox holds one pair: a pair the worker has not yet taken is overwritten and counted as
// skipped. _last_pair always keeps the newest pair for the calibration services.
void StitchNode::onPair(const ImagePtr& left, const ImagePtr& right) {
  _ledger.paired(left->header.stamp, right->header.stamp);
  bool replaced = false;
  {
    std::lock_guard<std::mutex> lock(_mailbox_mutex);
    replaced = _mailbox_full;
    _mailbox = Pair{left, right};
    _mailbox_full = true;
    _last_pair = _mailbox;
  }
  _mailbox_cond.notify_one();
  if (replaced) {
    std::lock_guard<std::mutex> lock(_stats_mutex);
    ++_skipped;
  }
}

void StitchNode::workLoop() {
  for (;;) {
    Pair pair;
    {
      std::unique_lock<std::mutex> lock(_mailbox_mutex);
      // _stopping is tested first, so a pair still waiting at shutdown is discarded.
      _mailbox_cond.wait(lock, [this] { return _mailbox_full || _stopping; });
      if (_stopping) return;
      pair = std::move(_mailbox);
      _mailbox_full = false;
    }
    try {
      stitch(pair);
    } catch (const std::exception& e) {
      // A bad frame must never end the node.
      logRefusal(std::string("stitching failed: ") + e.what());
    }
  }
}

// The frames may share memory with the messages; the error is prefixed with the side that failed,
// or states both sizes when they differ.
bool StitchNode::convertPair(const Pair& pair, std::vector<cv::Mat>& frames, std::string& error) {
  frames.assign(2, cv::Mat());
  const ImagePtr* msgs[2] = {&pair.left, &pair.right};
  for (int i = 0; i < 2; ++i) {
    if (!toBgr(*msgs[i], frames[i], error)) {
      error = std::string(i == 0 ? "left" : "right") + " frame refused: " + error;
      return false;
    }
  }
  if (frames[0].size() != frames[1].size()) {
    std::ostringstream s;
    s << "pair refused: left frame " << frames[0].size() << " and right frame " << frames[1].size()
      << " differ in size";
    error = s.str();
    return false;
  }
  return true;
}

std::unique_ptr<LiveStitcher> StitchNode::makeStitcher() {
  auto stitcher = std::make_unique<LiveStitcher>(_stitch_settings);
  // Fixed when the pipeline starts, so set before any preparation.
  stitcher->set_output_callback([this](cuda::GpuMat& rgba, uint64_t ns) { onStitched(rgba, ns); });
  return stitcher;
}

// A size already prepared without error returns at once. On failure the size is recorded together
// with the error, so every later frame retries the preparation, and logRefusal keeps the repeated
// failures from flooding the log.
bool StitchNode::prepareFor(const cv::Size& size, std::string& error) {
  if (size == _prepared_size && _prepare_error.empty()) return true;
  try {
    _stitcher->prepare(size, _async);
    _prepared_size = size;
    _prepare_error.clear();
    const cv::Size out = _stitcher->output_size();
    ROS_INFO_STREAM("stitcher prepared for " << size.width << "x" << size.height << " frames, output "
                                             << out.width << "x" << out.height);
    std::lock_guard<std::mutex> lock(_stats_mutex);
    ++_preparations;
    _output_size = out;
    return true;
  } catch (const std::exception& e) {
    _prepared_size = size;
    _prepare_error = e.what();
    error = "stitcher preparation failed: " + _prepare_error;
    return false;
  }
}

void StitchNode::stitch(const Pair& pair) {
  std::vector<cv::Mat> frames;
  std::string error;
  bool ok = convertPair(pair, frames, error);
  // The pair's stamp is the left frame's, both for the async feed and for the published image.
  const ros::Time stamp = pair.left->header.stamp;
  std::unique_lock<std::mutex> lock(_stitch_mutex);
  // Preparation is skipped when conversion failed, so the conversion error is the one reported.
  if (ok) ok = prepareFor(frames[0].size(), error);
  ReasonCapture capture;
  if (ok && _async) {
    for (int i = 0; i < 2; ++i) {
      // The colour conversion writes straight into the pinned buffer, so toDevice finds host.data
      // equal to pinned.data and skips its copy.
      _pinned_in[i].create(frames[i].size(), CV_8UC4);
      cv::Mat rgba = _pinned_in[i].createMatHeader();
      cv::cvtColor(frames[i], rgba, cv::COLOR_BGR2RGBA);
      toDevice(i, rgba);
    }
    ok = _stitcher->feed(_device_in, stamp.toNSec());
    if (!ok) error = "the stitcher refused the pair: " + capture.reason("no reason given");
  } else if (ok) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) toDevice(i, frames[i]);
    const cv::Size out_size = _stitcher->output_size();
    // With shared memory and a known output size, _device_out is a device header over the pinned
    // output, so the stitcher writes into host memory directly; the header is rebuilt only when
    // the size changes.
    if (_mapped && !out_size.empty()) {
      _pinned_out.create(out_size, CV_8UC3);
      if (_mapped_out.data == nullptr || _mapped_out.size() != out_size) _mapped_out = _pinned_out.createGpuMatHeader();
      _device_out = _mapped_out;
    }
    ok = _stitcher->process(_device_in, _device_out);
    if (ok) {
      // Mapped output is already in host memory unless the stitcher had to allocate anew.
      if (!(_mapped && _device_out.data == _mapped_out.data)) cuda::download(_device_out, _pinned_out);
      cv::Mat bgr;
      // The pixels are copied into the message's own buffer; the stitch lock is released before
      // publishing so subscribers never run under it.
      sensor_msgs::ImagePtr msg = newImage(_pinned_out.size(), stamp, bgr);
      _pinned_out.createMatHeader().copyTo(bgr);
      // The time covers upload, stitching, download and the copy into the message.
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      lock.unlock();
      {
        std::lock_guard<std::mutex> stats(_stats_mutex);
        _stitch_ms_last = ms;
        _stitch_ms_total += ms;
      }
      publishImage(msg);
    } else {
      error = "the stitcher refused the pair: " + capture.reason("no reason given");
    }
  }
  if (!ok) logRefusal(error);
}

void StitchNode::toDevice(int camera, const cv::Mat& host) {
  cuda::HostMem& pinned = _pinned_in[camera];
  pinned.create(host.size(), host.type());
  // The copy is skipped when the caller already wrote into the pinned buffer, as the async path
  // does.
  if (host.data != pinned.data) {
    cv::Mat header = pinned.createMatHeader();
    host.copyTo(header);
  }
  if (_mapped) {
    // In shared mode the device header over the pinned buffer is rebuilt only when its size or
    // type changes; otherwise the pinned frame is uploaded on every call.
    if (_device_in[camera].data == nullptr || _device_in[camera].size() != pinned.size() ||
        _device_in[camera].type() != pinned.type())
      _device_in[camera] = pinned.createGpuMatHeader();
  } else {
    cuda::upload(pinned, _device_in[camera]);
  }
}

// A refusal is logged when its kind first appears; the same refusal coming again is logged at
// most once a second, with how often it came in between, so a stream of bad frames cannot flood
// the log and no refusal goes unreported.
void StitchNode::logRefusal(const std::string& error) {
  // Example: one error three times within 0.3 s logs the first, counts two repeats and returns;
  // the same error at 1.2 s logs "(and 2 more like it in the last 1.2 s)". A different error first
  // flushes the pending repeat count of the previous one.
  const ros::WallTime now = ros::WallTime::now();
  std::lock_guard<std::mutex> stats(_stats_mutex);
  ++_refused;
  if (error == _last_refusal && (now - _last_refusal_time).toSec() < 1.0) {
    ++_refusal_repeats;
    return;
  }
  if (error != _last_refusal && _refusal_repeats > 0)
    ROS_ERROR_STREAM(_last_refusal << " (" << _refusal_repeats << " more like it since)");
  if (error == _last_refusal && _refusal_repeats > 0) {
    ROS_ERROR_STREAM(error << " (and " << _refusal_repeats << " more like it in the last "
                           << cv::format("%.1f", (now - _last_refusal_time).toSec()) << " s)");
  } else {
    ROS_ERROR_STREAM(error);
  }
  _last_refusal = error;
  _last_refusal_time = now;
  _refusal_repeats = 0;
}

// Async mode: called on the pipeline's output thread while the worker may hold _stitch_mutex.
void StitchNode::onStitched(cuda::GpuMat& rgba, uint64_t stamp_ns) {
  // The RGBA output is downloaded into page-locked memory and converted to BGR straight into the
  // message buffer.
  cuda::download(rgba, _pinned_rgba_out);
  ros::Time stamp;
  stamp.fromNSec(stamp_ns);
  cv::Mat bgr;
  sensor_msgs::ImagePtr msg = newImage(_pinned_rgba_out.size(), stamp, bgr);
  cv::cvtColor(_pinned_rgba_out.createMatHeader(), bgr, cv::COLOR_RGBA2BGR);
  // The pipeline overlaps frames: the time per frame is the interval between outputs.
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(_stats_mutex);
    // A zero time point marks that no output came yet, so the first output records no interval.
    if (_last_output.time_since_epoch().count() != 0) {
      _stitch_ms_last = std::chrono::duration<double, std::milli>(now - _last_output).count();
      _stitch_ms_total += _stitch_ms_last;
    }
    _last_output = now;
  }
  publishImage(msg);
}

sensor_msgs::ImagePtr StitchNode::newImage(const cv::Size& size, const ros::Time& stamp, cv::Mat& bgr) {
  return newBgrImage(size, stamp, _frame_id, bgr);
}

void StitchNode::publishImage(const sensor_msgs::ImagePtr& msg) {
  _stitched_pub.publish(msg);  // shared with subscribers in this process: not touched again
  std::lock_guard<std::mutex> lock(_stats_mutex);
  ++_stitched;
}

// The ledger counts are read before _stats_mutex is taken, since the ledger has its own lock.
void StitchNode::publishStatus(const ros::TimerEvent&) {
  const PairLedger::Counts counts = _ledger.counts();
  diagnostic_msgs::DiagnosticArray array;
  array.header.stamp = ros::Time::now();
  diagnostic_msgs::DiagnosticStatus status;
  status.name = ros::this_node::getName() + ": stitcher";
  status.hardware_id = _frame_id;
  auto add = [&status](const std::string& key, const std::string& value) {
    diagnostic_msgs::KeyValue kv;
    kv.key = key;
    kv.value = value;
    status.values.push_back(kv);
  };
  std::lock_guard<std::mutex> lock(_stats_mutex);
  add("frames_in", std::to_string(counts.frames_in[0] + counts.frames_in[1]));
  add("frames_left", std::to_string(counts.frames_in[0]));
  add("frames_right", std::to_string(counts.frames_in[1]));
  add("paired", std::to_string(counts.paired));
  add("dropped", std::to_string(counts.dropped));
  add("skipped", std::to_string(_skipped));
  add("refused", std::to_string(_refused));
  add("stitched", std::to_string(_stitched));
  add("preparations", std::to_string(_preparations));
  add("output_size", std::to_string(_output_size.width) + "x" + std::to_string(_output_size.height));
  add("stitch_ms", std::to_string(_stitch_ms_last));
  // The mean divides the accumulated time by the number of stitched images, and is zero before the
  // first one.
  add("stitch_ms_mean", std::to_string(_stitched ? _stitch_ms_total / _stitched : 0.0));
  {
    // _subscribe_mutex is taken while _stats_mutex is held, so these two locks are always nested
    // in this order here.
    std::lock_guard<std::mutex> subscription(_subscribe_mutex);
    add("subscribed", _subscribed ? "true" : "false");
  }
  // Any refusal since start keeps the status at WARN for the rest of the run.
  status.level = _refused ? diagnostic_msgs::DiagnosticStatus::WARN : diagnostic_msgs::DiagnosticStatus::OK;
  status.message = _stitched ? "stitching" : _subscribed ? "waiting for frame pairs" : "idle: nobody subscribes to stitched/image";
  array.status.push_back(status);
  _status_pub.publish(array);
}

}  // namespace lumaweave_ros
