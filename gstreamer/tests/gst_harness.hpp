// Real pipelines for the element's tests: the synthetic rig filmed into two video files, a
// pipeline run from a gst-launch description with its appsinks collected, and the library's
// own stitch of the same frames.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/live_stitcher.hpp"
#include "rig_synth.hpp"

namespace lwgsttest {

// The rig, its camera files and settings, and `pairs` pairs of frames of opencv-doc's vtest.avi
// through it (BGR, camera 0 first), also written as two MJPEG videos (left.avi, right.avi).
struct RigVideos {
  RigVideos(cv::Size size, int pairs, const std::string& tag);
  lwrig::Rig rig;
  std::string dir, info_path, params_path, settings_text, settings_path, left_video, right_video;
  std::vector<std::vector<cv::Mat>> pairs;
};

// One frame an appsink received.
struct Frame {
  cv::Mat image;  // a copy, in the caps' format (3 or 4 channels)
  std::string format;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
};

struct RunResult {
  bool eos = false;
  std::string error;    // the first error message on the bus: text, then debug details
  std::string source;   // the element that posted it
  double error_after_s = -1;  // seconds from PLAYING to the error
  std::map<std::string, std::vector<Frame>> frames;  // per appsink name
};

class Pipeline {
 public:
  // Parses the description; every appsink in it is collected.
  explicit Pipeline(const std::string& description);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  GstElement* get() const { return _pipeline; }
  GstElement* byName(const std::string& name) const;
  const std::string& parseError() const { return _parse_error; }

  // Sets PLAYING (false when the state change fails at once).
  bool play();
  // Waits for EOS or an error, at most `timeout`, then stops the pipeline (NULL state).
  RunResult run(std::chrono::milliseconds timeout);
  // Bus messages so far (EOS, error) without stopping; returns whether either arrived.
  bool poll(RunResult& result, std::chrono::milliseconds wait);
  // Stops and collects what the appsinks received; false when NULL was not reached in time.
  bool stop(RunResult& result);

  std::map<std::string, std::vector<Frame>> frames() const;
  size_t count(const std::string& sink) const;

 private:
  static GstFlowReturn onSample(GstElement* sink, gpointer self);

  GstElement* _pipeline = nullptr;
  std::string _parse_error;
  std::chrono::steady_clock::time_point _started;
  mutable GMutex _mutex;
  std::map<std::string, std::vector<Frame>> _frames;
};

// The library's own stitch of each pair, one stitcher for the whole sequence (BGR).
std::vector<cv::Mat> libraryStitch(const lumaweave::LiveStitcher::Settings& settings,
                                   const std::vector<std::vector<cv::Mat>>& pairs);

// 3- or 4-channel frame in caps format `format` to BGR.
cv::Mat toBgr(const Frame& frame);

// Largest absolute difference (inf when the sizes or types differ).
double maxDiff(const cv::Mat& a, const cv::Mat& b);

}  // namespace lwgsttest
