/*
 * FrameSource opens one input in one of two ways: a still image is decoded once into _still, while
 * videos and printf-pattern sequences go through cv::VideoCapture. read then hands out the still
 * exactly once, or grabs and decodes video frames, optionally skipping some first. hasExt and
 * isStillImage decide by the lower-cased extension alone, and a name containing % is never treated
 * as a still.
 */
#include "frame_source.hpp"

#include <cctype>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "cli_console.hpp"

namespace fs = std::filesystem;

namespace lwapps {

bool hasExt(const std::string& path, std::initializer_list<const char*> exts) {
  std::string e = fs::path(path).extension().string();
  for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* x : exts)
    if (e == x) return true;
  return false;
}

bool isStillImage(const std::string& path) {
  return path.find('%') == std::string::npos && hasExt(path, {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"});
}

bool FrameSource::open(const std::string& path, std::string& error) {
  // A pattern names no single file, so existence is checked only for plain names.
  if (path.find('%') == std::string::npos && !fs::exists(path)) {
    error = "input not found: " + path;
    return false;
  }
  if (fs::is_directory(path)) {
    error = "input is a folder, not a video or an image: " + path;
    return false;
  }
  // Silenced for the rest of open, which covers both the image read and the video open.
  const QuietOpenCV quiet;  // the reason below is the one the user needs
  if (isStillImage(path)) {
    _still = cv::imread(path, cv::IMREAD_COLOR);
    if (_still.empty()) error = "cannot read image: " + path;
    return !_still.empty();
  }
  if (!_cap.open(path, cv::CAP_ANY) || !_cap.isOpened()) {
    error = "cannot open video: " + path;
    return false;
  }
  return true;
}

long FrameSource::length() const {
  if (!_still.empty()) return 1;
  const double n = _cap.isOpened() ? _cap.get(cv::CAP_PROP_FRAME_COUNT) : 0;
  // Streams and sequences can report a zero, negative or absurd count. Anything outside [1, 1e9)
  // is reported as -1, meaning unknown.
  return n >= 1 && n < 1e9 ? long(n) : -1;
}

bool FrameSource::read(cv::Mat& frame, long skip) {
  if (!_still.empty()) {
    if (_still_done) return false;
    _still_done = true;
    // cv::Mat assignment shares the pixels, so the caller's frame refers to the still's data.
    frame = _still;
    return true;
  }
  // grab skips frames without decoding them. If the input ends while skipping, read returns false.
  for (long i = 0; i < skip; ++i)
    if (!_cap.grab()) return false;
  return _cap.read(frame) && !frame.empty();
}

}  // namespace lwapps
