// Offline one-call stitcher: a thin front to cv::Stitcher in panorama or scans mode,
// configured by command-line style flags.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching.hpp>

namespace lumaweave {

class ImageStitcher {
 public:
  struct Settings {
    bool divide_images = false;  // "--d3"; kept for the caller, Stitch does not use it
    cv::Stitcher::Mode mode = cv::Stitcher::PANORAMA;

    Settings() = default;
    // Sets the defaults, then parses argv[1..argc-1]. Throws std::runtime_error on an unknown
    // argument or a bad value.
    Settings(int argc, char** argv);

    std::string description() const;
  };

  explicit ImageStitcher(const Settings& settings);

  // cv::Stitcher::create(mode)->stitch(in_images, out_image); false (code on standard error)
  // on any status but OK.
  bool Stitch(const std::vector<cv::Mat>& in_images, cv::Mat& out_image);

  const Settings& settings() const { return _settings; }

 private:
  Settings _settings;
};

}  // namespace lumaweave
