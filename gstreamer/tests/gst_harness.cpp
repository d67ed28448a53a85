/*
 * Test fixtures for the stitching element. RigVideos renders frames of a sample video through the
 * synthetic rig and writes them, with camera and settings files, as two MJPEG videos. Pipeline
 * parses a launch description and hooks each appsink's new-sample signal to onSample, which copies
 * every frame into a mutex-guarded map keyed by sink name. run calls play (which stamps the start
 * time), then poll (which waits on the bus for EOS or an error), then stop (which sets NULL and
 * hands over the collected frames). libraryStitch, toBgr and maxDiff produce the reference output
 * and compare it with the element's.
 */
#include "gst_harness.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

namespace lwgsttest {

namespace {

// A default RigSetup with only the frame size changed, so the rig member can be built in the
// initializer list from the size alone.
lwrig::RigSetup setupOf(cv::Size size) {
  lwrig::RigSetup s;
  s.frame_size = size;
  return s;
}

}  // namespace

// The rig is built before the body runs, so writeRig can write its camera files at once;
// settings.json is written into the same folder as those files.
RigVideos::RigVideos(cv::Size size, int count, const std::string& tag) : rig(setupOf(size)) {
  const lwtest::RigFiles files = lwtest::writeRig(rig, tag);
  dir = files.dir;
  info_path = files.info_path;
  params_path = files.params_path;
  settings_text = lwtest::settingsJson(info_path, params_path);
  settings_path = dir + "/settings.json";
  std::ofstream(settings_path) << settings_text;

  cv::VideoCapture video(lwtest::dataPath("vtest.avi"));
  EXPECT_TRUE(video.isOpened());
  cv::Mat frame;
  // k counts frames read, and only frames 0, 5, 10, … are rendered; for example, count 4 uses
  // frames 0, 5, 10 and 15. The loop stops at count pairs or when the video runs out.
  for (int k = 0; (int)pairs.size() < count && video.read(frame); ++k) {
    if (k % 5) continue;  // more motion between frames
    std::vector<cv::Mat> views;
    rig.render(frame, views);
    pairs.push_back(views);
  }
  // A short video counts as a test failure, but the fixture keeps whatever pairs it got.
  EXPECT_EQ((int)pairs.size(), count);

  left_video = dir + "/left.avi";
  right_video = dir + "/right.avi";
  const std::string paths[2] = {left_video, right_video};
  for (int i = 0; i < 2; ++i) {
    // Writer i receives view i of every pair at 25 fps, so left.avi holds camera 0. Each writer is
    // closed when it goes out of scope at the end of its iteration.
    cv::VideoWriter writer(paths[i], cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, size);
    EXPECT_TRUE(writer.isOpened()) << paths[i];
    for (const auto& pair : pairs) writer.write(pair[i]);
  }
}

// The mutex is initialised first, so the destructor's g_mutex_clear is valid even when parsing
// fails and no pipeline exists.
Pipeline::Pipeline(const std::string& description) {
  g_mutex_init(&_mutex);
  GError* error = nullptr;
  _pipeline = gst_parse_launch(description.c_str(), &error);
  // The parse message is kept even when a pipeline is still returned. Only a null pipeline ends
  // construction here.
  if (error) {
    _parse_error = error->message;
    g_error_free(error);
  }
  if (!_pipeline) return;
  // Iteration is recursive, so appsinks inside nested bins are hooked too.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(_pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* e = GST_ELEMENT(g_value_get_object(&item));
    if (GST_IS_APP_SINK(e)) {
      // new-sample is only emitted with emit-signals on. sync FALSE lets the sinks take buffers as
      // soon as they arrive instead of pacing them by the clock.
      g_object_set(e, "emit-signals", TRUE, "sync", FALSE, nullptr);
      // The callback gets this as its user data, so the object must not move while the pipeline
      // runs; copying is deleted for that reason.
      g_signal_connect(e, "new-sample", G_CALLBACK(&Pipeline::onSample), this);
    }
    // Drops the reference the iterator gave for this element before the next one is fetched.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

Pipeline::~Pipeline() {
  if (_pipeline) {
    // Going to NULL first stops the streaming threads, so onSample can no longer touch this object
    // once it is destroyed.
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_pipeline);
  }
  g_mutex_clear(&_mutex);
}

GstElement* Pipeline::byName(const std::string& name) const {
  GstElement* e = gst_bin_get_by_name(GST_BIN(_pipeline), name.c_str());
  if (e) gst_object_unref(e);  // the pipeline keeps it
  return e;
}

// Runs on a streaming thread. Plane 0 is copied into an owned Mat because the sample is released
// before returning. Any format other than BGR is read as 4 packed channels: for example, 640x480
// BGRx becomes CV_8UC4 using the frame's own stride.
GstFlowReturn Pipeline::onSample(GstElement* sink, gpointer data) {
  auto* self = static_cast<Pipeline*>(data);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_ERROR;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  Frame frame;
  // When the caps cannot be read, the frame is still stored with only its timestamps, leaving an
  // empty image and format.
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
    GstVideoFrame vf;
    if (gst_video_frame_map(&vf, &info, buffer, GST_MAP_READ)) {
      const int channels = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGR ? 3 : 4;
      cv::Mat(GST_VIDEO_FRAME_HEIGHT(&vf), GST_VIDEO_FRAME_WIDTH(&vf), CV_8UC(channels),
              GST_VIDEO_FRAME_PLANE_DATA(&vf, 0), GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0))
          .copyTo(frame.image);
      gst_video_frame_unmap(&vf);
    }
    frame.format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
  }
  frame.pts = GST_BUFFER_PTS(buffer);
  frame.duration = GST_BUFFER_DURATION(buffer);
  gst_sample_unref(sample);
  g_mutex_lock(&self->_mutex);
  self->_frames[GST_OBJECT_NAME(sink)].push_back(std::move(frame));
  g_mutex_unlock(&self->_mutex);
  // A sample that cannot be pulled returns an error flow; every other case keeps the stream going.
  return GST_FLOW_OK;
}

bool Pipeline::play() {
  // Start time used for error_after_s.
  _started = std::chrono::steady_clock::now();
  return gst_element_set_state(_pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

// Only the first EOS or error message ends the wait; the time left is recomputed on each pass. On
// timeout, result is left untouched and false is returned.
bool Pipeline::poll(RunResult& result, std::chrono::milliseconds wait) {
  GstBus* bus = gst_element_get_bus(_pipeline);
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Messages of other types are popped and ignored along the way.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, left.count(),
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!msg) break;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
      result.eos = true;
    } else {
      GError* err = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(msg, &err, &debug);
      // The " | " separator is always present; a missing part leaves its side empty.
      result.error = std::string(err ? err->message : "") + " | " + (debug ? debug : "");
      result.source = GST_MESSAGE_SRC_NAME(msg);
      // Stays -1 unless an error arrives.
      result.error_after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count();
      if (err) g_error_free(err);
      g_free(debug);
    }
    gst_message_unref(msg);
    done = true;
  }
  gst_object_unref(bus);
  return done;
}

bool Pipeline::stop(RunResult& result) {
  // Only an immediate SUCCESS counts; an ASYNC change reports false. Frames are collected either
  // way.
  const bool stopped = gst_element_set_state(_pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS;
  result.frames = frames();
  return stopped;
}

RunResult Pipeline::run(std::chrono::milliseconds timeout) {
  RunResult result;
  if (!_pipeline) {
    result.error = _parse_error;
    return result;
  }
  // After a failed play, a short poll still picks up the error message that the failure posted.
  if (play()) poll(result, timeout);
  else poll(result, std::chrono::milliseconds(200));
  // stop always runs, so the pipeline ends in NULL even after a timeout.
  EXPECT_TRUE(stop(result));
  return result;
}

std::map<std::string, std::vector<Frame>> Pipeline::frames() const {
  // onSample writes from streaming threads; returning a copy means the caller never holds the
  // lock.
  g_mutex_lock(&_mutex);
  auto copy = _frames;
  g_mutex_unlock(&_mutex);
  return copy;
}

size_t Pipeline::count(const std::string& sink) const {
  g_mutex_lock(&_mutex);
  auto it = _frames.find(sink);
  const size_t n = it == _frames.end() ? 0 : it->second.size();
  g_mutex_unlock(&_mutex);
  return n;
}

// One stitcher serves the whole sequence, so its state carries from pair to pair as in the
// element. A failed process call is flagged, but its result is still appended.
std::vector<cv::Mat> libraryStitch(const lumaweave::LiveStitcher::Settings& settings,
                                   const std::vector<std::vector<cv::Mat>>& pairs) {
  lumaweave::LiveStitcher stitcher(settings);
  std::vector<cv::Mat> out;
  for (const auto& pair : pairs) {
    stitcher.prepare(pair[0].size(), false);
    lumaweave::cuda::GpuMat result;
    EXPECT_TRUE(stitcher.process(lwtest::upload(pair), result));
    out.push_back(lwtest::download(result));
  }
  return out;
}

// BGR shares frame.image's data. Any other format gives an empty Mat.
cv::Mat toBgr(const Frame& frame) {
  cv::Mat bgr;
  if (frame.format == "BGR") bgr = frame.image;
  else if (frame.format == "RGBA") cv::cvtColor(frame.image, bgr, cv::COLOR_RGBA2BGR);
  else if (frame.format == "BGRx") cv::cvtColor(frame.image, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

double maxDiff(const cv::Mat& a, const cv::Mat& b) {
  // Infinity makes a size or type mismatch fail any finite tolerance.
  if (a.size() != b.size() || a.type() != b.type()) return std::numeric_limits<double>::infinity();
  return lwtest::maxAbsDiff(a, b);
}

}  // namespace lwgsttest
