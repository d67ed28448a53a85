// Argument vectors for the offline stitchers' flag parsers. The input is split at NUL bytes or
// line ends into arguments; its first byte picks the parser. Every argument is its own
// exactly-sized allocation and the vector has no terminating null, so under AddressSanitizer
// any read past an argument or past argv[argc - 1] is a finding. The outcome must be settings
// within their documented ranges, or std::runtime_error with one of the documented messages.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumaweave/detailed_stitcher.hpp"
#include "lumaweave/image_stitcher.hpp"

namespace {

bool knownMessage(const std::string& m) {
  static const std::set<std::string> fixed = {
      "No argument for settings",      "Unknown argument",        "Incorrect refinement mask length.",
      "Bad exposure compensation method", "Bad seam finding method", "Bad blending method",
      "Bad --mode flag value"};
  if (fixed.count(m)) return true;
  // "Bad --<flag> flag value" for a flag that takes a value.
  return m.rfind("Bad --", 0) == 0 && m.size() > 17 && m.compare(m.size() - 11, 11, " flag value") == 0;
}

void checkDetailed(const lumaweave::DetailedStitcher::Settings& s) {
  static const std::set<std::string> seams = {"no", "voronoi", "gc_color", "gc_colorgrad", "dp_color", "dp_colorgrad"};
  if (s.ba_refine_mask.size() != 5) __builtin_trap();
  if (s.expos_comp_type < 0 || s.expos_comp_type > 4) __builtin_trap();
  if (s.blend_type < 0 || s.blend_type > 2) __builtin_trap();
  if (!seams.count(s.seam_find_type)) __builtin_trap();
  if (s.matcher_type != "homography" && s.matcher_type != "affine") __builtin_trap();
  if (s.estimator_type != "homography" && s.estimator_type != "affine") __builtin_trap();
  if (s.preview && s.compose_megapix != 0.6) __builtin_trap();
  if (s.wave_correct != cv::detail::WAVE_CORRECT_HORIZ && s.wave_correct != cv::detail::WAVE_CORRECT_VERT)
    __builtin_trap();
  const lumaweave::DetailedStitcher::Settings copy(s);
  if (copy.features_type != s.features_type || copy.description() != s.description()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refusals print their message on stdout; keep the run quiet.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool simple = data[0] & 1;
  std::vector<std::unique_ptr<char[]>> args;
  args.emplace_back(new char[5]{'p', 'a', 'n', 'o', '\0'});
  std::string cur;
  auto flush = [&]() {
    std::unique_ptr<char[]> a(new char[cur.size() + 1]);
    std::copy(cur.begin(), cur.end(), a.get());
    a[cur.size()] = '\0';
    args.push_back(std::move(a));
    cur.clear();
  };
  for (size_t i = 1; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n')
      flush();
    else
      cur.push_back(c);
  }
  if (size > 1) flush();
  if (args.size() > 4096) return 0;
  const int argc = static_cast<int>(args.size());
  std::unique_ptr<char*[]> argv(new char*[argc]);  // no terminating null on purpose
  for (int i = 0; i < argc; ++i) argv[i] = args[i].get();

  try {
    if (simple) {
      const lumaweave::ImageStitcher::Settings s(argc, argv.get());
      if (s.mode != cv::Stitcher::PANORAMA && s.mode != cv::Stitcher::SCANS) __builtin_trap();
      if (s.description().empty()) __builtin_trap();
    } else {
      checkDetailed(lumaweave::DetailedStitcher::Settings(argc, argv.get()));
    }
  } catch (const std::runtime_error& e) {
    if (!knownMessage(e.what())) __builtin_trap();
  }
  return 0;
}
