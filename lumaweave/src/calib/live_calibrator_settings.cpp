#include <iostream>
#include <sstream>

#include <json/json.h>

#include "common/json_read.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "logging/log.hpp"

namespace lumaweave {

LiveCalibrator::Settings::Settings(const std::string& config) {
  if (config.empty()) {
    LW_OUT << "No config set for calibrator!" << std::endl;
    LW_OUT << "Calibrator working with default settings!" << std::endl;
    return;
  }
  LW_OUT << "Loading config from:" << std::endl;
  LW_OUT << config << std::endl;

  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errs;
  std::istringstream in(config);
  if (!Json::parseFromStream(builder, in, &root, &errs)) Json::throwRuntimeError(errs);

  json::Reader keys(root);
  keys.read("cameras_info", camera_info);
  keys.read("cameras_calib", camera_params);
  keys.readReal("detect_scale", detect_scale);
  keys.read("min_matches", min_matches);
  keys.readInt("hessian_thresh", hessian_threshold);
  keys.readReal("match_conf", match_conf);
  keys.readInt("ransac_threshold", ransac_threshold);
  keys.read("bundle_adjust", ba_cost_func);
  keys.readReal("ba_conf_thresh", ba_conf_thresh);
  keys.read("ba_refine_mask", ba_refine_mask);
  keys.read("wave_correct", do_wave_correct);
  keys.read("warp_type", warp_type);
  keys.warnUnknownKeys();

  LW_OUT << "Loaded successfully!" << std::endl;
}

std::string LiveCalibrator::Settings::to_string() const {
  std::ostringstream out;
  out << "camera_info: " << camera_info << "\n"
      << "camera_params: " << camera_params << "\n"
      << "detect_scale: " << detect_scale << "\n"
      << "min_matches: " << min_matches << "\n"
      << "match_conf: " << match_conf << "\n"
      << "ba_cost_func: " << ba_cost_func << "\n"
      << "do_wave_correct: " << do_wave_correct << "\n"
      << "warp_type: " << warp_type << "\n";
  return out.str();
}

}  // namespace lumaweave
