#include <iostream>
#include <sstream>

#include <json/json.h>

#include "common/json_read.hpp"
#include "logging/log.hpp"
#include "lumaweave/live_stitcher.hpp"

namespace lumaweave {

// An empty config keeps every field at its default and returns before any parsing; otherwise the
// string itself is the JSON text, parsed from an in-memory stream.
LiveStitcher::Settings::Settings(const std::string& config) {
  if (config.empty()) {
    LOGW << "No config set for stitcher!";
    LOGW << "Working with default settings!";
    return;
  }
  LOGI << "Loading config from from:";
  LOGI << config;

  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errs;
  std::istringstream in(config);
  // A syntax error throws through Json::throwRuntimeError with the parser's messages, so no field
  // is set from a config that does not parse.
  if (!Json::parseFromStream(builder, in, &root, &errs)) Json::throwRuntimeError(errs);

  // Each call names the JSON key and the field it fills; several keys differ from their fields'
  // names, so a key renamed here changes the file format.
  json::Reader keys(root);
  keys.read("cameras_info", camera_info);
  keys.read("cameras_calib", camera_params);
  keys.read("warping_mode", warp_type);
  keys.read("expos_comp_mode", expos_comp_type);
  keys.read("expos_comp_nr_feeds", expos_comp_nr_feeds);
  keys.read("expos_comp_nr_filter", expos_comp_nr_filtering);
  keys.read("expos_comp_block_size", expos_comp_block_size);
  keys.read("expos_comp_scale", expos_comp_scale);
  keys.read("expos_comp_interval", expos_comp_interval);
  keys.read("blending_mode", blend_type);
  keys.read("num_bands", num_bands);
  keys.read("seam_find_mode", seam_type);
  keys.read("seamFindIter", seam_find_iterations);
  keys.read("seamFindTermCost", seam_find_terminal_cost);
  keys.read("seamFindWindowMin", seam_find_window_min);
  keys.read("seamFindWindowMax", seam_find_window_max);
  keys.read("seamFindBadPenalty", seam_find_bad_penalty);
  keys.read("seamFindMaxBfs", seam_find_max_bfs);
  keys.read("seamFindGapWidth", seam_find_gap_width);
  keys.read("seamFindScale", seam_scale);
  keys.read("seamFindMargin", blend_margin);
  keys.read("fused_warping", fused_warping);
  keys.read("seamless", seamless);
  keys.read("seamFindTemporal", seam_find_temporal);
  // The bounds are inclusive: 0 and 1000000 pass, while -1 or 1000001 throw a logic error that
  // names the value read.
  if (seam_find_temporal < 0 || seam_find_temporal > 1000000)
    Json::throwLogicError("settings key 'seamFindTemporal' expects a weight from 0 to 1000000, got " +
                          std::to_string(seam_find_temporal));
  keys.warnUnknownKeys();

  // Printed only when parsing and the range check have both passed.
  LW_OUT << "Loaded successfully!" << std::endl;
}

// Only ten fields are printed: the seam-finder tuning, the exposure feed and filter counts, the
// margin and the mode flags are left out.
std::string LiveStitcher::Settings::to_string() const {
  std::ostringstream out;
  out << "camera_info: " << camera_info << "\n"
      << "camera_params: " << camera_params << "\n"
      << "warp_type: " << warp_type << "\n"
      << "expos_comp_type: " << expos_comp_type << "\n"
      << "expos_comp_scale: " << expos_comp_scale << "\n"
      << "expos_interval: " << expos_comp_interval << "\n"
      << "blend_type: " << blend_type << "\n"
      << "num_bands: " << num_bands << "\n"
      << "seam_type: " << seam_type << "\n"
      << "seam_scale: " << seam_scale << "\n";
  return out.str();
}

}  // namespace lumaweave
