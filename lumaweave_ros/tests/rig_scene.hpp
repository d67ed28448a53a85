// The synthetic rig filming a real video, its settings file, and the library's own stitch of a pair.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "rig_synth.hpp"

namespace lwros {

struct RigScene {
  RigScene(cv::Size size, int pairs, const std::string& tag);
  lwrig::Rig rig;
  std::string info_path, params_path, settings_path, settings_text;
  std::vector<std::vector<cv::Mat>> pairs;  // BGR, camera 0 first
};

// Frames of opencv-doc's vtest.avi (every fifth) rendered through the rig at frame_size.
std::vector<std::vector<cv::Mat>> videoPairs(const lwrig::Rig& rig, int count);

// What LiveStitcher::process gives for the pair, prepared for its size from settings_text.
cv::Mat libraryStitch(const std::string& settings_text, const std::vector<cv::Mat>& pair);

}  // namespace lwros
