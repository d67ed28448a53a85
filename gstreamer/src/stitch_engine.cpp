/*
 * Wraps the library's LiveStitcher for the element. It resolves the settings property, which may
 * be inline JSON or a file path, applies the property overrides, and turns each pair of mapped
 * frames into the layout the chosen mode needs. In sync mode, process runs and the output callback
 * fires before submit returns. In async mode, feed queues the pair and the stitcher later calls
 * onStitched. The _submitted and _delivered counters, guarded by _flight_mutex and signalled
 * through _flight_cond, track the pairs still in flight for inFlight and waitInFlight. prepare
 * must run before submit.
 */
#include "stitch_engine.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <json/json.h>
#include <opencv2/imgproc.hpp>

#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/settings_file.hpp"

namespace cuda = lumaweave::cuda;

namespace lwgst {

std::string settingsText(const std::string& value) {
  // A value that is empty or only whitespace yields an empty string, which the constructor rejects
  // as missing settings.
  const size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  if (value[first] == '{') return value;
  std::ifstream file(value, std::ios::binary);
  // Opening the file first gives a plain errno message for a bad path before the loader's own
  // errors are reached.
  if (!file) throw std::runtime_error("cannot read the settings file " + value + ": " + std::strerror(errno));
  // The camera files a settings file names are beside it, not in the pipeline's working directory.
  try {
    return lumaweave::load_settings_file(value);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the settings do not load: ") + e.what());
  }
}

StitchEngine::StitchEngine(const EngineOptions& options, Output output)
    : _options(options), _output(std::move(output)) {
  const std::string text = settingsText(options.settings);
  if (text.empty())
    throw std::runtime_error("no settings: set the \"settings\" property to the stitcher's settings document");
  std::unique_ptr<lumaweave::LiveStitcher::Settings> settings;
  try {
    settings = std::make_unique<lumaweave::LiveStitcher::Settings>(text);
  } catch (const Json::Exception& e) {
    throw std::runtime_error(std::string("the settings do not load: ") + e.what());
  }
  // A negative override keeps whatever the settings document says; 0 or 1 replaces it.
  if (options.seamless >= 0) settings->seamless = options.seamless != 0;
  if (options.fused >= 0) settings->fused_warping = options.fused != 0;
  _buffers = settings->buffer_size;
  _stitcher = std::make_unique<lumaweave::LiveStitcher>(*settings);
  // Only async mode registers the callback; sync mode delivers directly from submit.
  if (_options.async)
    _stitcher->set_output_callback([this](cuda::GpuMat& rgba, uint64_t tag) { onStitched(rgba, tag); });
}

// The stitcher, whose callback reaches onStitched and through it _output and the counters, is
// destroyed first while those members still exist.
StitchEngine::~StitchEngine() { _stitcher.reset(); }

// The async queue keeps one slot free. Example: buffer_size 4 allows 3 pairs in flight; sync mode
// allows none.
int StitchEngine::depth() const { return _options.async ? _buffers - 1 : 0; }

void StitchEngine::prepare(cv::Size size) {
  if (_prepared && size == _input_size) return;
  if (_options.async) {
    // A new size stops the pipeline, and whatever is still queued in it is lost: deliver first.
    waitInFlight(0, std::chrono::seconds(10));
  }
  // If the stitcher throws, the engine stays unprepared, so the element sees a new size again at
  // the next pair and retries.
  _prepared = false;
  _input_size = size;
  _stitcher->prepare(size, _options.async);
  _output_size = _stitcher->output_size();
  _prepared = true;
  std::lock_guard<std::mutex> lock(_flight_mutex);
  // Pairs queued before the re-prepare are gone, so the in-flight count restarts at zero.
  _submitted = _delivered;
}

void StitchEngine::submit(const cv::Mat frames[2], const PixelFormat formats[2], uint64_t tag) {
  std::vector<cuda::GpuMat> in(2);
  for (int i = 0; i < 2; ++i) {
    const cv::Mat& frame = frames[i];
    // RGBA is converted on the device after upload, while BGRx is converted on the host into
    // _staging because its padding byte must be stripped before upload.
    if (!_options.async) {
      // process takes BGR.
      switch (formats[i]) {
        case PixelFormat::BGR:
          _device_in[i].upload(frame);
          break;
        case PixelFormat::RGBA:
          _device_raw[i].upload(frame);
          cuda::cvtColor(_device_raw[i], _device_in[i], cv::COLOR_RGBA2BGR);
          break;
        case PixelFormat::BGRx:
          cv::cvtColor(frame, _staging[i], cv::COLOR_BGRA2BGR);
          _device_in[i].upload(_staging[i]);
          break;
      }
    } else {
      // feed takes RGBA.
      switch (formats[i]) {
        case PixelFormat::RGBA:
          _device_in[i].upload(frame);
          break;
        case PixelFormat::BGR:
          _device_raw[i].upload(frame);
          cuda::cvtColor(_device_raw[i], _device_in[i], cv::COLOR_BGR2RGBA);
          break;
        case PixelFormat::BGRx:
          cv::cvtColor(frame, _staging[i], cv::COLOR_BGRA2RGBA);
          _device_in[i].upload(_staging[i]);
          break;
      }
    }
    in[i] = _device_in[i];
  }
  if (!_options.async) {
    if (!_stitcher->process(in, _device_out)) throw std::runtime_error("the stitcher refused the frame pair");
    // In sync mode the panorama is passed on before submit returns, flagged as BGR rather than
    // RGBA.
    _output(_device_out, false, tag);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(_flight_mutex);
    // Counted before feed so that a callback arriving before feed returns never pushes _delivered
    // above _submitted.
    ++_submitted;
  }
  if (!_stitcher->feed(in, tag)) {
    std::lock_guard<std::mutex> lock(_flight_mutex);
    --_submitted;
    throw std::runtime_error("the stitcher refused the frame pair");
  }
}

void StitchEngine::onStitched(cuda::GpuMat& rgba, uint64_t tag) {
  // The panorama is handed over before the count rises, so a waiter released by waitInFlight finds
  // it already delivered.
  _output(rgba, true, tag);
  {
    std::lock_guard<std::mutex> lock(_flight_mutex);
    ++_delivered;
  }
  _flight_cond.notify_all();
}

uint64_t StitchEngine::inFlight() const {
  std::lock_guard<std::mutex> lock(_flight_mutex);
  return _submitted - _delivered;
}

bool StitchEngine::waitInFlight(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(_flight_mutex);
  // Returns false if the timeout expires with more than count pairs still in flight.
  return _flight_cond.wait_for(lock, timeout, [&] { return _submitted - _delivered <= count; });
}

}  // namespace lwgst
