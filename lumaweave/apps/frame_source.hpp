// What the command-line programs read: one camera's frames (a video, an
// image sequence given as a printf pattern such as cam0/%04d.png, or a single image).
#pragma once

#include <initializer_list>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace lwapps {

// Whether the path ends in one of the extensions (case-insensitive).
bool hasExt(const std::string& path, std::initializer_list<const char*> exts);
// A single still image (not a sequence pattern).
bool isStillImage(const std::string& path);
class FrameSource {
 public:
  bool open(const std::string& path, std::string& error);
  // The next frame after dropping `skip` frames; a still image gives one frame.
  bool read(cv::Mat& frame, long skip = 0);
  bool still() const { return !_still.empty(); }
  double fps() const { return _cap.isOpened() ? _cap.get(cv::CAP_PROP_FPS) : 0; }
  // Frames in the input when its container says so (1 for a still image), else -1.
  long length() const;

 private:
  cv::VideoCapture _cap;
  cv::Mat _still;
  bool _still_done = false;
};

}  // namespace lwapps
