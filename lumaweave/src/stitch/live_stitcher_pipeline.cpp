// The asynchronous pipeline of LiveStitcher: buffer pool, queues, the stage threads and their
// streams, feed and fetch.
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "logging/log.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "stitch/opaque_copy.hpp"

namespace lumaweave {

using BufferPtr = std::shared_ptr<LiveStitcher::FrameBuffer>;

// The pipeline's images are RGBA: pixels outside every camera are opaque black.
const cv::Scalar kOpaqueBlack(0, 0, 0, 255);

void LiveStitcher::enable_async_processing() {
  if (_settings.buffer_size < 1) {
    LOGE << "Invalid buffer size: " << _settings.buffer_size;
    throw std::runtime_error("Invalid buffer size for async processing: " + std::to_string(_settings.buffer_size));
  }
  LOGI << "Enable async processing...";
  const uint64_t generation = ++_generation;
  _active_callback = _output_callback;
  _async_processing = true;
  LOGI << "Prepare buffer pool: " << _settings.buffer_size;
  for (int i = 0; i < _settings.buffer_size; ++i) {
    auto buffer = std::make_shared<FrameBuffer>();
    buffer->input_images.resize(_num_cameras);
    buffer->warped_images.resize(_num_cameras);
    buffer->generation = generation;
    _buffer_pool.push(std::move(buffer));
  }
  LOGI << "Starting warping thread";
  _warping_thread = std::thread(&LiveStitcher::warping_thread, this);
  LOGI << "Starting stitching thread";
  _stitching_thread = std::thread(&LiveStitcher::stitching_thread, this);
  if (_active_callback) {
    LOGI << "Starting output thread";
    _output_thread = std::thread(&LiveStitcher::output_thread, this);
  }
  LOGI << "Async processing enabled!";
}

void LiveStitcher::disable_async_processing() {
  LOGI << "Disable async processing...";
  _async_processing = false;
  LOGI << "Wakeup input";
  _buffer_pool.wake();
  if (_warping_thread.joinable()) {
    LOGI << "Wakeup warping";
    _input_queue.wake();
    _warping_thread.join();
  }
  if (_stitching_thread.joinable()) {
    LOGI << "Wakeup stitching";
    _warped_queue.wake();
    _stitching_thread.join();
  }
  if (_output_thread.joinable()) {
    LOGI << "Wakeup output";
    _output_queue.wake();
    _output_thread.join();
  }
  LOGI << "Clear the buffer pool";
  _buffer_pool.clear();
  // Frames still queued belong to this run (and perhaps to a size about to change): drop them.
  const size_t dropped = _input_queue.clear() + _warped_queue.clear() + _output_queue.clear();
  if (dropped) {
    LOGI << "Dropped queued frames: " << dropped;
  }
  LOGI << "Async processing disabled!";
}

void LiveStitcher::recycle(const BufferPtr& buffer) {
  _buffer_pool.push(buffer, false, [&](size_t) { return _async_processing && buffer->generation == _generation; });
}

bool LiveStitcher::feed(const std::vector<cuda::GpuMat>& in_images, uint64_t timestamp, cuda::Stream& stream) {
  LOGD << "Feed...";
  if (!_async_processing) {
    LOGE << "Async processing is not enabled";
    return false;
  }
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
  BufferPtr buffer = _buffer_pool.take(
      _async_processing, [](size_t n) { LOGD << "--- Waiting on buffer pool for buffer: " << n; });
  if (!_async_processing || !buffer) return false;

  try {
    cuda::Stream& s = stream.isNull() ? _feed_stream : stream;
    // Kept in RGBA: the frame path remaps all four channels at the cost of three.
    for (int i = 0; i < _num_cameras; ++i) {
      LOGD << "Copy RGBA " << i;
      copyOpaque(in_images[i], buffer->input_images[i], s);
    }
    buffer->ready.record(s);
    if (stream.isNull()) s.waitForCompletion();  // the host may reuse its frames on return
  } catch (...) {
    recycle(buffer);  // a bad frame must not cost the pool a buffer
    throw;
  }
  buffer->frame_id = _frame_count;
  buffer->timestamp = timestamp;
  const bool queued = _input_queue.push(buffer, false, [&](size_t n) {
    if (!_async_processing || buffer->generation != _generation) return false;
    LOGD << "Push buffer to input queue: " << n;
    return true;
  });
  if (!queued) return false;
  ++_frame_count;
  return true;
}

bool LiveStitcher::fetch(cuda::GpuMat& out_image, uint64_t& timestamp) {
  LOGD << "Fetch...";
  if (!_async_processing) {
    LOGE << "Async processing is not enabled";
    return false;
  }
  LOGD << "Get buffer from output queue";
  BufferPtr buffer = _output_queue.tryTake();
  if (!buffer) {
    LOGD << "Failed to get buffer from output queue";
    return false;
  }
  try {
    cuda::Stream::Null().waitEvent(buffer->ready);
    cuda::cvtColor(buffer->output_image, out_image, cv::COLOR_RGBA2BGR, 0, cuda::Stream::Null());
  } catch (...) {
    recycle(buffer);
    throw;
  }
  timestamp = buffer->timestamp;
  LOGD << "Push buffer to buffer pool";
  recycle(buffer);
  return true;
}

namespace {

// The loop every stage thread runs: take a buffer from its queue, work on it, hand it on. An
// exception in the work drops that frame (its buffer goes back to the pool) and the thread
// keeps running: a bad frame must never end the host process.
template <class Work, class HandOn, class Recycle>
void runStage(const char* name, HandoverQueue<BufferPtr>& queue, const std::atomic<bool>& running,
              const char* wait_msg, Work work, HandOn hand_on, Recycle recycle) {
  LOGI << name << " thread in";
  while (running) {
    BufferPtr buffer = queue.take(running, [wait_msg](size_t n) { LOGD << wait_msg << n; });
    if (!running) break;
    if (!buffer) continue;
    try {
      work(*buffer);
    } catch (const std::exception& e) {
      LOGE << name << " thread dropped frame " << buffer->frame_id << ": " << e.what();
      recycle(buffer);
      continue;
    } catch (...) {
      LOGE << name << " thread dropped frame " << buffer->frame_id << ": unknown exception";
      recycle(buffer);
      continue;
    }
    hand_on(std::move(buffer));
  }
  LOGI << name << " thread out";
}

void pushBack(HandoverQueue<BufferPtr>& queue, BufferPtr buffer, const char* what) {
  queue.push(std::move(buffer), false, [what](size_t n) {
    LOGD << what << n;
    return true;
  });
}

}  // namespace

void LiveStitcher::warping_thread() {
  runStage(
      "Warping", _input_queue, _async_processing, "--- Waiting on input queue for buffer: ",
      [this](FrameBuffer& b) {
        _warp_stream.waitEvent(b.ready);
        if (_settings.seamless) begin_seamless_frame(b.input_images, b.frame_id, _warp_stream);
        render_frame(b.input_images, b.output_image, kOpaqueBlack, _warp_stream);
        if (_settings.seamless) render_strips(b.input_images, b.warped_images, kOpaqueBlack, _warp_stream);
        b.ready.record(_warp_stream);
      },
      [this](BufferPtr b) { pushBack(_warped_queue, std::move(b), "Push buffer to warped queue: "); },
      [this](const BufferPtr& b) { recycle(b); });
}

void LiveStitcher::stitching_thread() {
  // The warping stage remaps straight into the output; the hard cut leaves nothing to do here,
  // the seamless mode its exposure, seam and blending stages.
  runStage(
      "Stitching", _warped_queue, _async_processing, "--- Waiting on warped queue for buffer: ",
      [this](FrameBuffer& b) {
        if (!_settings.seamless) return;
        _stitch_stream.waitEvent(b.ready);
        seamless_frame(b.warped_images, b.output_image, _stitch_stream);
        b.ready.record(_stitch_stream);
      },
      [this](BufferPtr b) { pushBack(_output_queue, std::move(b), "Push buffer to output queue: "); },
      [this](const BufferPtr& b) { recycle(b); });
}

void LiveStitcher::output_thread() {
  auto to_pool_front = [this](BufferPtr b) {
    const uint64_t generation = b->generation;
    _buffer_pool.push(std::move(b), true, [&](size_t n) {
      LOGD << "Push buffer to pool: " << n;
      return generation == _generation;
    });
  };
  runStage(
      "Output", _output_queue, _async_processing, "--- Waiting on output queue for buffer: ",
      [this](FrameBuffer& b) {
        b.ready.waitForCompletion();  // the callback may read the image on the host
        LOGD << "Callback";
        _active_callback(b.output_image, b.timestamp);
      },
      to_pool_front, to_pool_front);
}

}  // namespace lumaweave
