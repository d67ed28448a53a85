/*
 * Builds the calibrator's settings from a JSON text. An empty text leaves every member at the
 * value it already had. Otherwise the text is parsed, and each key present overwrites its member
 * while missing keys keep theirs. to_string prints a subset of the members back for logging.
 */
#include <iostream>
#include <sstream>

#include <json/json.h>

#include "common/json_read.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "logging/log.hpp"

namespace lumaweave {

namespace {

using json::read;

// Integers truncate a fractional number toward zero, also where the member is a
// float.
void readInt(const Json::Value& root, const char* key, float& out) {
  if (root.isMember(key)) out = float(root[key].asInt());
}
void readReal(const Json::Value& root, const char* key, float& out) {
  // A key present with any number is narrowed to float; a missing key leaves out as it was.
  if (root.isMember(key)) out = float(root[key].asDouble());
}

}  // namespace

LiveCalibrator::Settings::Settings(const std::string& config) {
  // The string is the JSON document itself, not a path to one; empty means no document at all.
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
  // Malformed JSON throws Json::RuntimeError carrying the parser's messages before any member is
  // read.
  if (!Json::parseFromStream(builder, in, &root, &errs)) Json::throwRuntimeError(errs);

  // isMember on a root that is neither an object nor null throws
  // Json::LogicError.
  read(root, "cameras_info", camera_info);
  read(root, "cameras_calib", camera_params);
  readReal(root, "detect_scale", detect_scale);
  read(root, "min_matches", min_matches);
  // Read as an integer, so 450.7 in the document becomes 450.0f.
  readInt(root, "hessian_thresh", hessian_threshold);
  readReal(root, "match_conf", match_conf);
  readInt(root, "ransac_threshold", ransac_threshold);
  read(root, "bundle_adjust", ba_cost_func);
  readReal(root, "ba_conf_thresh", ba_conf_thresh);
  read(root, "ba_refine_mask", ba_refine_mask);
  read(root, "wave_correct", do_wave_correct);
  read(root, "warp_type", warp_type);

  LW_OUT << "Loaded successfully!" << std::endl;
}

// Prints one "name: value" line for each member listed here, not for every member.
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
