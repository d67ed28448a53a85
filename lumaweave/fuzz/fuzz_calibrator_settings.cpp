// Calibrator settings document parser: any text either builds settings or throws one of
// jsoncpp's exceptions. Anything else escaping, or a crash, is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <json/json.h>

#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/logging.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The constructor echoes the whole document on stdout; keep the run quiet and fast.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  lumaweave::set_max_severity(lumaweave::Severity::none);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string config(reinterpret_cast<const char*>(data), size);
  try {
    const lumaweave::LiveCalibrator::Settings settings(config);
    // No key sets the finder kind, and the summary always has its eight lines.
    if (settings.features_type != "surf") __builtin_trap();
    const std::string summary = settings.to_string();
    if (std::count(summary.begin(), summary.end(), '\n') < 8) __builtin_trap();
    if (summary.find("warp_type: ") == std::string::npos) __builtin_trap();
    const lumaweave::LiveCalibrator::Settings copy(settings);
    if (copy.to_string() != summary) __builtin_trap();
  } catch (const Json::Exception&) {
    // Not JSON, or a value of the wrong kind: the documented outcome.
  }
  return 0;
}
