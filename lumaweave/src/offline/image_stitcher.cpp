// The one-call stitcher: flags, help text, and cv::Stitcher behind Stitch.
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "lumaweave/image_stitcher.hpp"
#include "logging/log.hpp"

namespace lumaweave {

// The only accepted flags are --d3 and --mode with its value. Any other word, including one that
// only appears in the help text, throws "Unknown argument". At least one flag is required.
ImageStitcher::Settings::Settings(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) {
    LW_ERR << "No argument for settings\n";
    throw std::runtime_error("No argument for settings");
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    if (arg == "--d3") {
      divide_images = true;
    } else if (arg == "--mode") {
      // A missing value (end of the list) is a bad value, never a read past argv.
      const std::string v = (i + 1 < argc && argv[i + 1]) ? argv[++i] : "";
      if (v == "panorama") {
        mode = cv::Stitcher::PANORAMA;
      } else if (v == "scans") {
        mode = cv::Stitcher::SCANS;
      } else {
        LW_OUT << "Bad --mode flag value\n";
        throw std::runtime_error("Bad --mode flag value");
      }
    } else {
      LW_OUT << "Unknown argument\n";
      throw std::runtime_error("Unknown argument");
    }
  }
}

// Fixed text that does not reflect the parsed values.
std::string ImageStitcher::Settings::description() const {
  std::ostringstream os;
  os << "Flags:\n"
        "  --d3\n"
        "      internally creates three chunks of each image to increase stitching success\n"
        "  --mode (panorama|scans)\n"
        "      Determines configuration of stitcher. The default is 'panorama',\n"
        "      mode suitable for creating photo panoramas. Option 'scans' is suitable\n"
        "      for stitching materials under affine transformation, such as scans.\n"
        "  --try_use_gpu (yes|no)\n"
        "      try cuda.\n";
  return os.str();
}

ImageStitcher::ImageStitcher(const Settings& settings) : _settings(settings) {}

// Builds a new cv::Stitcher in the configured mode on every call. Returns true only when it
// reports OK, and any OpenCV exception or other status yields false.
bool ImageStitcher::Stitch(const std::vector<cv::Mat>& in_images, cv::Mat& out_image) {
  cv::Stitcher::Status status;
  try {
    cv::Ptr<cv::Stitcher> stitcher = cv::Stitcher::create(_settings.mode);
    // status is read only when this line completes. The catch below returns before any use of it.
    status = stitcher->stitch(in_images, out_image);
  } catch (const cv::Exception& e) {
    // OpenCV's own errors (an empty or odd image, ...) are a failed stitch, not a crash.
    LW_ERR << "Can't stitch images: " << e.what() << std::endl;
    return false;
  }
  if (status != cv::Stitcher::OK) {
    LW_ERR << "Can't stitch images, error code = " << int(status) << std::endl;
    return false;
  }
  return true;
}

}  // namespace lumaweave
