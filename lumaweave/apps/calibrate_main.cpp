// lumaweave-calibrate: calibrates the two cameras of the rig from frame pairs and writes the
// camera parameter file that lumaweave-stitch loads.
//
//   lumaweave-calibrate                       built-in demo (synthetic rig, ground truth)
//   lumaweave-calibrate [SETTINGS.json] LEFT RIGHT OUTPUT_DIR [--every N] [--frames N] [--verbose]
//
// LEFT/RIGHT: two videos, two image sequences (printf patterns such as cam0/%04d.png) or two
// images (one pair).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibrate_app.hpp"

namespace {

void printUsage(FILE* out, const char* argv0) {
  std::fprintf(out,
               "usage: %s                         (built-in demo, writes calib_demo/)\n"
               "       %s [SETTINGS.json] LEFT RIGHT OUTPUT_DIR [--every N] [--frames N] [--verbose]\n"
               "\n"
               "LEFT, RIGHT   two videos, two image sequences (cam0/%%04d.png) or two images\n"
               "SETTINGS      calibrator settings (JSON): cameras_info, cameras_calib, detect_scale, ...\n"
               "OUTPUT_DIR    camera_params.yml (or the settings' cameras_calib), preview.png,\n"
               "              visual_coverage.png, pooled_matches.png, visual_matches_<id>.png\n"
               "--every N     one frame pair every N frames (default 15)\n"
               "--frames N    at most N frame pairs (default 20)\n"
               "--verbose     also show the calibrator's own messages\n",
               argv0, argv0);
}

int usage(const char* argv0) {
  printUsage(stderr, argv0);
  return 2;
}

bool positive(const char* text, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end && end != text && !*end && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  lwcal::Options opt;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--every" || a == "--frames") {
      if (i + 1 >= argc || !positive(argv[++i], a == "--every" ? opt.every : opt.max_pairs)) {
        std::fprintf(stderr, "error: %s needs a positive number\n", a.c_str());
        return usage(argv[0]);
      }
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else if (a == "-h" || a == "--help") {
      printUsage(stdout, argv[0]);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "error: unknown option %s\n", a.c_str());
      return usage(argv[0]);
    } else {
      pos.push_back(a);
    }
  }
  try {
    if (pos.empty()) return lwcal::demo();
    if (pos.size() != 3 && pos.size() != 4) return usage(argv[0]);
    std::size_t k = 0;
    if (pos.size() == 4) opt.settings = pos[k++];
    opt.left = pos[k++];
    opt.right = pos[k++];
    opt.output_dir = pos[k++];
    lwcal::Result result;
    std::string error;
    if (!lwcal::calibrate(opt, result, error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
