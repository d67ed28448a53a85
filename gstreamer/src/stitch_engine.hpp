// The element's use of the live stitcher, free of GStreamer: settings from a path or inline
// text, preparation for a frame size, and one frame pair at a time in either mode (process, or
// the three-stage pipeline with its results arriving on the pipeline's output thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/live_stitcher.hpp"

namespace lwgst {

// The pixel layouts the element takes and gives (8 bits per channel).
enum class PixelFormat { BGR, BGRx, RGBA };

struct EngineOptions {
  std::string settings;  // a path to the settings document, or the JSON text itself
  int seamless = -1;     // -1: as the document says; 0 or 1: overrides it
  int fused = -1;
  bool async = false;
};

// The settings document text of a "settings" value: JSON text as it stands (it starts with '{'
// after white space), otherwise the content of the file it names. Throws std::runtime_error.
std::string settingsText(const std::string& value);

class StitchEngine {
 public:
  // Receives each stitched image (BGR after process, RGBA from the pipeline) with the tag its
  // pair was submitted with; in async mode on the pipeline's output thread.
  using Output = std::function<void(const lumaweave::cuda::GpuMat& image, bool rgba, uint64_t tag)>;

  // Loads the settings; std::runtime_error naming the cause when they do not load.
  StitchEngine(const EngineOptions& options, Output output);
  ~StitchEngine();
  StitchEngine(const StitchEngine&) = delete;
  StitchEngine& operator=(const StitchEngine&) = delete;

  // Builds the geometry for frames of `size` (nothing when already prepared for it). Throws the
  // library's exception. In async mode, frames still in flight are delivered first.
  void prepare(cv::Size size);
  bool prepared() const { return _prepared; }
  cv::Size inputSize() const { return _input_size; }
  cv::Size outputSize() const { return _output_size; }
  bool async() const { return _options.async; }
  // Frames the pipeline holds while the element keeps taking pairs (0 in sync mode).
  int depth() const;

  // Stitches one pair of host frames of the prepared size. Sync: the output is delivered before
  // the call returns. Async: the pair is queued (blocking while every buffer is busy). Throws
  // std::runtime_error when the stitcher refuses the pair.
  void submit(const cv::Mat frames[2], const PixelFormat formats[2], uint64_t tag);

  // Async: pairs submitted and not yet delivered.
  uint64_t inFlight() const;
  // Async: waits until at most `count` pairs are in flight; false on timeout.
  bool waitInFlight(uint64_t count, std::chrono::milliseconds timeout);

 private:
  void onStitched(lumaweave::cuda::GpuMat& rgba, uint64_t tag);

  EngineOptions _options;
  Output _output;
  std::unique_ptr<lumaweave::LiveStitcher> _stitcher;
  bool _prepared = false;
  cv::Size _input_size, _output_size;
  int _buffers = 4;

  lumaweave::cuda::GpuMat _device_in[2];    // what the stitcher takes: BGR (sync) or RGBA (async)
  lumaweave::cuda::GpuMat _device_raw[2];   // the frame as it came, when it needs a conversion
  lumaweave::cuda::GpuMat _device_out;
  cv::Mat _staging[2];                      // host conversions the device layer has no kernel for

  mutable std::mutex _flight_mutex;
  std::condition_variable _flight_cond;
  uint64_t _submitted = 0;
  uint64_t _delivered = 0;
};

}  // namespace lwgst
