// The asynchronous pipeline of LiveStitcher: buffer pool, queues, the stage threads and their
// streams, feed and fetch.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "logging/log.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/live_stitcher.hpp"

namespace lumaweave {

// ------------------------------------------------------------------------------ pipeline
namespace {

using BufferPtr = std::shared_ptr<LiveStitcher::FrameBuffer>;

// Waits while the pipeline runs and the queue is empty, then takes the front buffer (if any).
BufferPtr takeFront(std::deque<BufferPtr>& queue, std::mutex& mutex, std::condition_variable& cond,
                    const std::atomic<bool>& running, const char* what) {
  std::unique_lock<std::mutex> lock(mutex);
  LOGD << what << queue.size();
  cond.wait(lock, [&] { return !running || !queue.empty(); });
  if (queue.empty()) return nullptr;
  BufferPtr buffer = std::move(queue.front());
  queue.pop_front();
  return buffer;
}

// Wakes every waiter of a place; taking its mutex first means a waiter between its predicate
// check and its wait cannot miss the wake-up.
void wakeAll(std::mutex& mutex, std::condition_variable& cond) {
  { std::lock_guard<std::mutex> lock(mutex); }
  cond.notify_all();
}

size_t clearQueue(std::deque<BufferPtr>& queue, std::mutex& mutex) {
  std::lock_guard<std::mutex> lock(mutex);
  const size_t n = queue.size();
  queue.clear();
  return n;
}

}  // namespace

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
  {
    std::lock_guard<std::mutex> lock(_buffer_pool_mutex);
    for (int i = 0; i < _settings.buffer_size; ++i) {
      auto buffer = std::make_shared<FrameBuffer>();
      buffer->input_images.resize(_num_cameras);
      buffer->warped_images.resize(_num_cameras);
      buffer->generation = generation;
      _buffer_pool.push_back(std::move(buffer));
    }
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
  wakeAll(_buffer_pool_mutex, _buffer_pool_cond);
  if (_warping_thread.joinable()) {
    LOGI << "Wakeup warping";
    wakeAll(_input_queue_mutex, _input_queue_cond);
    _warping_thread.join();
  }
  if (_stitching_thread.joinable()) {
    LOGI << "Wakeup stitching";
    wakeAll(_warped_queue_mutex, _warped_queue_cond);
    _stitching_thread.join();
  }
  if (_output_thread.joinable()) {
    LOGI << "Wakeup output";
    wakeAll(_output_queue_mutex, _output_queue_cond);
    _output_thread.join();
  }
  LOGI << "Clear the buffer pool";
  {
    std::lock_guard<std::mutex> lock(_buffer_pool_mutex);
    _buffer_pool.clear();
  }
  // Frames still queued belong to this run (and perhaps to a size about to change): drop them.
  const size_t dropped = clearQueue(_input_queue, _input_queue_mutex) + clearQueue(_warped_queue, _warped_queue_mutex) +
                         clearQueue(_output_queue, _output_queue_mutex);
  if (dropped) {
    LOGI << "Dropped queued frames: " << dropped;
  }
  LOGI << "Async processing disabled!";
}

void LiveStitcher::recycle(const BufferPtr& buffer) {
  {
    std::lock_guard<std::mutex> lock(_buffer_pool_mutex);
    if (!_async_processing || buffer->generation != _generation) return;
    _buffer_pool.push_back(buffer);
  }
  _buffer_pool_cond.notify_one();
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
  BufferPtr buffer;
  {
    std::unique_lock<std::mutex> lock(_buffer_pool_mutex);
    LOGD << "--- Waiting on buffer pool for buffer: " << _buffer_pool.size();
    _buffer_pool_cond.wait(lock, [&] { return !_async_processing || !_buffer_pool.empty(); });
    if (!_buffer_pool.empty()) {
      buffer = std::move(_buffer_pool.front());
      _buffer_pool.pop_front();
    }
  }
  if (!_async_processing || !buffer) return false;

  try {
    cuda::Stream& s = stream.isNull() ? _feed_stream : stream;
    for (int i = 0; i < _num_cameras; ++i) {
      LOGD << "RGBA to BGR " << i;
      cuda::cvtColor(in_images[i], buffer->input_images[i], cv::COLOR_RGBA2BGR, 0, s);
    }
    buffer->ready.record(s);
    if (stream.isNull()) s.waitForCompletion();  // the host may reuse its frames on return
  } catch (...) {
    recycle(buffer);  // a bad frame must not cost the pool a buffer
    throw;
  }
  buffer->frame_id = _frame_count;
  buffer->timestamp = timestamp;
  {
    std::lock_guard<std::mutex> lock(_input_queue_mutex);
    if (!_async_processing || buffer->generation != _generation) return false;
    LOGD << "Push buffer to input queue: " << _input_queue.size();
    _input_queue.push_back(buffer);
  }
  _input_queue_cond.notify_one();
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
  BufferPtr buffer;
  {
    std::lock_guard<std::mutex> lock(_output_queue_mutex);
    if (!_output_queue.empty()) {
      buffer = std::move(_output_queue.front());
      _output_queue.pop_front();
    }
  }
  if (!buffer) {
    LOGD << "Failed to get buffer from output queue";
    return false;
  }
  try {
    cuda::Stream::Null().waitEvent(buffer->ready);
    buffer->output_image.copyTo(out_image, cuda::Stream::Null());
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
void runStage(const char* name, std::deque<BufferPtr>& queue, std::mutex& mutex, std::condition_variable& cond,
              const std::atomic<bool>& running, const char* wait_msg, Work work, HandOn hand_on, Recycle recycle) {
  LOGI << name << " thread in";
  while (running) {
    BufferPtr buffer = takeFront(queue, mutex, cond, running, wait_msg);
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

void pushBack(std::deque<BufferPtr>& queue, std::mutex& mutex, std::condition_variable& cond, BufferPtr buffer,
              const char* what) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    LOGD << what << queue.size();
    queue.push_back(std::move(buffer));
  }
  cond.notify_one();
}

}  // namespace

void LiveStitcher::warping_thread() {
  runStage(
      "Warping", _input_queue, _input_queue_mutex, _input_queue_cond, _async_processing,
      "--- Waiting on input queue for buffer: ",
      [this](FrameBuffer& b) {
        _warp_stream.waitEvent(b.ready);
        warp_images(b.input_images, b.warped_images, _warp_stream);
        b.ready.record(_warp_stream);
      },
      [this](BufferPtr b) {
        pushBack(_warped_queue, _warped_queue_mutex, _warped_queue_cond, std::move(b), "Push buffer to warped queue: ");
      },
      [this](const BufferPtr& b) { recycle(b); });
}

void LiveStitcher::stitching_thread() {
  runStage(
      "Stitching", _warped_queue, _warped_queue_mutex, _warped_queue_cond, _async_processing,
      "--- Waiting on warped queue for buffer: ",
      [this](FrameBuffer& b) {
        _stitch_stream.waitEvent(b.ready);
        stitch_images(b.warped_images, b.output_image, _stitch_stream);
        b.ready.record(_stitch_stream);
      },
      [this](BufferPtr b) {
        pushBack(_output_queue, _output_queue_mutex, _output_queue_cond, std::move(b), "Push buffer to output queue: ");
      },
      [this](const BufferPtr& b) { recycle(b); });
}

void LiveStitcher::output_thread() {
  auto to_pool_front = [this](BufferPtr b) {
    {
      std::lock_guard<std::mutex> lock(_buffer_pool_mutex);
      LOGD << "Push buffer to pool: " << _buffer_pool.size();
      if (b->generation == _generation) _buffer_pool.push_front(std::move(b));
    }
    _buffer_pool_cond.notify_one();
  };
  runStage(
      "Output", _output_queue, _output_queue_mutex, _output_queue_cond, _async_processing,
      "--- Waiting on output queue for buffer: ",
      [this](FrameBuffer& b) {
        LOGD << "BGR to RGBA";
        _output_stream.waitEvent(b.ready);
        cuda::cvtColor(b.output_image, _output_image, cv::COLOR_BGR2RGBA, 0, _output_stream);
        _output_stream.waitForCompletion();  // the callback reads the image; the buffer is free again
        LOGD << "Callback";
        _active_callback(_output_image, b.timestamp);
      },
      to_pool_front, to_pool_front);
}

}  // namespace lumaweave
