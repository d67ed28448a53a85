// lumaweave-calibrate: calibrates the two cameras of the rig from frame pairs and writes the
// camera parameter file that lumaweave-stitch loads.
//
//   lumaweave-calibrate                       built-in demo (synthetic rig, ground truth)
//   lumaweave-calibrate [SETTINGS.json] LEFT RIGHT OUTPUT_DIR [--every N] [--frames N] [--verbose]
//
// LEFT/RIGHT: two videos, two image sequences (printf patterns such as cam0/%04d.png) or two
// images (one pair).
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "calibrate_app.hpp"
#include "cli_args.hpp"
#include "cli_console.hpp"
#include "cli_signals.hpp"

namespace {

// Exit statuses 130 and 143 follow the 128-plus-signal convention for SIGINT and SIGTERM.
const char* const kHelp =
    "usage: lumaweave-calibrate [--every N] [--frames N] [--verbose] [SETTINGS.json] LEFT RIGHT OUTPUT_DIR\n"
    "       lumaweave-calibrate [--verbose]     (built-in demo, writes calib_demo/)\n"
    "\n"
    "Calibrates the two cameras of the rig from frame pairs and writes the camera parameter file\n"
    "that lumaweave-stitch loads.\n"
    "  SETTINGS      calibrator settings (JSON): cameras_info, cameras_calib, detect_scale, ...;\n"
    "                file paths in it are relative to its folder\n"
    "  LEFT, RIGHT   two videos, two image sequences (cam0/%04d.png) or two images\n"
    "  OUTPUT_DIR    camera_params.yml (or the settings' cameras_calib), preview.png,\n"
    "                visual_coverage.png, pooled_matches.png, visual_matches_<id>.png\n"
    "\n"
    "  --every N     one frame pair every N frames (default 15, N >= 1)\n"
    "  --frames N    at most N frame pairs (default 20, N >= 1)\n"
    "  --verbose     also show the calibrator's own messages\n"
    "  --help, --version\n"
    "\n"
    "Ctrl-C or SIGTERM stops after the current frame pair without writing anything (exit status\n"
    "130 or 143).\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string name = "lumaweave-calibrate";
  lwapps::setProgram(name);
  // The parser enforces a lower bound of 1 and prints the given text for a bad value. With --every
  // 1, calibrate skips 0 frames between pairs, so the skip count is never negative.
  lwapps::CommandLine cl(name, {lwapps::Option::integer("--every", 1, LONG_MAX, "a whole number of frames, 1 or more"),
                                lwapps::Option::integer("--frames", 1, LONG_MAX, "a whole number of frame pairs, 1 or more"),
                                lwapps::Option::flag("--verbose")});
  const auto status = cl.parse(argc, argv);
  // Help, version and parse errors end here; only kRun continues.
  if (status != lwapps::CommandLine::kRun) return lwapps::finish(cl, status, name, kHelp);
  lwcal::Options opt;
  // When an option is absent, the Options defaults (15 and 20) are kept.
  opt.every = cl.integer("--every", opt.every);
  opt.max_pairs = cl.integer("--frames", opt.max_pairs);
  opt.verbose = cl.has("--verbose");
  const std::vector<std::string>& pos = cl.positional();
  // Accepted counts are 0 (demo), 3, or 4 with settings first; for example, 2 names exit with
  // status 2.
  if (!pos.empty() && pos.size() != 3 && pos.size() != 4)
    return lwapps::fail(name, "expected [SETTINGS.json] LEFT RIGHT OUTPUT_DIR, got " + std::to_string(pos.size()) +
                                  " names (see --help)", 2);
  // Installed before any work, so an interrupt makes calibrate return false and interrupted()
  // tells that case apart from a real failure.
  lwapps::catchInterrupts();
  try {
    if (pos.empty()) return lwcal::demo(opt.verbose);
    std::size_t k = 0;
    // With four names the first is the settings file, and k walks the remaining three in order.
    if (pos.size() == 4) opt.settings = pos[k++];
    opt.left = pos[k++];
    opt.right = pos[k++];
    opt.output_dir = pos[k++];
    lwcal::Result result;
    std::string error;
    if (!lwcal::calibrate(opt, result, error)) {
      // An interrupt prints its message on stdout and exits with the signal's status instead of
      // reporting a failure.
      if (lwapps::interrupted()) {
        std::printf("%s\n", error.c_str());
        return lwapps::interruptedStatus();
      }
      return lwapps::fail(name, error);
    }
  } catch (const std::exception& e) {
    return lwapps::fail(name, e.what());
  }
  return 0;
}
