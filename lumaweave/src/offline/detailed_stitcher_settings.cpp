// Flags of the detailed stitcher: defaults, parsing and help text.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "lumaweave/detailed_stitcher.hpp"
#include "logging/log.hpp"

namespace lumaweave {

namespace {

// Prints the message to LW_OUT and then throws it as a std::runtime_error. Because it never
// returns, a call to it in any branch ends the whole parse.
[[noreturn]] void refuse(const std::string& message) {
  LW_OUT << message << "\n";
  throw std::runtime_error(message);
}

}  // namespace

// Applies the defaults first, then walks argv once from left to right, so a flag given twice keeps
// its last value. Any unknown flag or rejected value throws, and no partly parsed Settings
// escapes.
DetailedStitcher::Settings::Settings(int argc, char** argv)
    : preview(false),
      try_cuda(false),
      work_megapix(0.6),
      seam_megapix(0.1),
      compose_megapix(-1),
      conf_thresh(1.f),
      features_type("surf"),
      match_conf(0.5f),
      range_width(-1),
      matcher_type("homography"),
      estimator_type("homography"),
      ba_cost_func("ray"),
      ba_refine_mask("xxxxx"),
      do_wave_correct(true),
      wave_correct(cv::detail::WAVE_CORRECT_HORIZ),
      warp_type("spherical"),
      expos_comp_type(2),
      expos_comp_nr_feeds(1),
      expos_comp_nr_filtering(2),
      expos_comp_block_size(32),
      seam_find_type("gc_color"),
      blend_type(2),
      blend_strength(5) {
  // At least one flag must follow the program name. An argc of 1 (the name alone) is refused just
  // like a null argv.
  if (argc <= 1 || argv == nullptr) {
    LW_ERR << "No argument for settings\n";
    throw std::runtime_error("No argument for settings");
  }
  for (int i = 1; i < argc; ++i) {
    // A null argv entry becomes the empty string, which matches no flag and falls through to
    // "Unknown argument".
    const std::string arg = argv[i] ? argv[i] : "";
    // A flag that needs a value but ends the list is refused with its bad-value message: the
    // walk never reads past argv[argc - 1].
    auto value = [&](const std::string& bad_value_message) -> std::string {
      if (i + 1 >= argc || argv[i + 1] == nullptr) refuse(bad_value_message);
      return argv[++i];
    };
    // Builds the refusal text from the flag itself. For example, a bare trailing "--warp" gives
    // "Bad --warp flag value".
    auto missing = [&]() { return "Bad " + arg + " flag value"; };

    if (arg == "--preview") {
      preview = true;
    } else if (arg == "--try_cuda") {
      // Only the exact words "yes" and "no" are accepted. Anything else, including a missing
      // value, gives the same message.
      const std::string v = value("Bad --try_cuda flag value");
      if (v == "no")
        try_cuda = false;
      else if (v == "yes")
        try_cuda = true;
      else
        refuse("Bad --try_cuda flag value");
    } else if (arg == "--work_megapix") {
      // std::atof yields 0 for text that is not a number, so "--work_megapix abc" stores 0 instead
      // of being refused. The same holds for every numeric flag below.
      work_megapix = std::atof(value(missing()).c_str());
    } else if (arg == "--seam_megapix") {
      seam_megapix = std::atof(value(missing()).c_str());
    } else if (arg == "--compose_megapix") {
      compose_megapix = std::atof(value(missing()).c_str());
    } else if (arg == "--features") {
      // Any name is stored here. An unknown one only surfaces later, when createFeatureFinder
      // returns an empty pointer for it.
      features_type = value(missing());
      // Flag order matters. "--match_conf 0.4 --features orb" ends with 0.3, while "--features orb
      // --match_conf 0.4" ends with 0.4.
      if (features_type == "orb") match_conf = 0.3f;
    } else if (arg == "--matcher") {
      const std::string v = value("Bad --matcher flag value");
      if (v != "homography" && v != "affine") refuse("Bad --matcher flag value");
      matcher_type = v;
    } else if (arg == "--estimator") {
      const std::string v = value("Bad --estimator flag value");
      if (v != "homography" && v != "affine") refuse("Bad --estimator flag value");
      estimator_type = v;
    } else if (arg == "--match_conf") {
      match_conf = static_cast<float>(std::atof(value(missing()).c_str()));
    } else if (arg == "--conf_thresh") {
      conf_thresh = static_cast<float>(std::atof(value(missing()).c_str()));
    } else if (arg == "--ba") {
      // The cost function is not checked here. createBundleAdjuster gives an empty pointer for a
      // name it does not know.
      ba_cost_func = value(missing());
    } else if (arg == "--ba_refine_mask") {
      const std::string v = value("Incorrect refinement mask length.");
      // Only the length is checked: exactly five characters, one per parameter. The characters
      // themselves pass through unchecked.
      if (v.size() != 5) refuse("Incorrect refinement mask length.");
      ba_refine_mask = v;
    } else if (arg == "--wave_correct") {
      const std::string v = value("Bad --wave_correct flag value");
      // "no" only clears do_wave_correct and leaves wave_correct at its previous direction.
      if (v == "no") {
        do_wave_correct = false;
      } else if (v == "horiz") {
        do_wave_correct = true;
        wave_correct = cv::detail::WAVE_CORRECT_HORIZ;
      } else if (v == "vert") {
        do_wave_correct = true;
        wave_correct = cv::detail::WAVE_CORRECT_VERT;
      } else {
        refuse("Bad --wave_correct flag value");
      }
    } else if (arg == "--warp") {
      warp_type = value(missing());
    } else if (arg == "--expos_comp") {
      // A name's position in this array is the number stored in expos_comp_type. That number goes
      // straight to ExposureCompensator::createDefault, so the order must follow OpenCV's
      // numbering. For example, "gain_blocks" gives 2, the default.
      static const char* const names[] = {"no", "gain", "gain_blocks", "channels", "channels_blocks"};
      const std::string v = value("Bad exposure compensation method");
      int kind = -1;
      // A name that matches nothing leaves kind at -1, and the refusal below catches it.
      for (int k = 0; k < 5; ++k)
        if (v == names[k]) kind = k;
      if (kind < 0) refuse("Bad exposure compensation method");
      expos_comp_type = kind;
    } else if (arg == "--expos_comp_nr_feeds") {
      expos_comp_nr_feeds = std::atoi(value(missing()).c_str());
    } else if (arg == "--expos_comp_nr_filtering") {
      expos_comp_nr_filtering = std::atoi(value(missing()).c_str());
    } else if (arg == "--expos_comp_block_size") {
      expos_comp_block_size = std::atoi(value(missing()).c_str());
    } else if (arg == "--seam") {
      const std::string v = value("Bad seam finding method");
      // The accepted names are exactly the ones createSeamFinder maps, so a checked value never
      // yields an empty seam finder.
      if (v != "no" && v != "voronoi" && v != "gc_color" && v != "gc_colorgrad" && v != "dp_color" &&
          v != "dp_colorgrad")
        refuse("Bad seam finding method");
      seam_find_type = v;
    } else if (arg == "--blend") {
      const std::string v = value("Bad blending method");
      // The numbers 0, 1 and 2 are OpenCV's Blender::NO, FEATHER and MULTI_BAND, which
      // createBlender passes to Blender::createDefault.
      if (v == "no")
        blend_type = 0;
      else if (v == "feather")
        blend_type = 1;
      else if (v == "multiband")
        blend_type = 2;
      else
        refuse("Bad blending method");
    } else if (arg == "--rangewidth") {
      // Any value other than -1 makes createMatcher use the range matcher with this width. -1, the
      // default, matches every pair.
      range_width = std::atoi(value(missing()).c_str());
    } else if (arg == "--blend_strength") {
      blend_strength = static_cast<float>(std::atof(value(missing()).c_str()));
    } else {
      refuse("Unknown argument");
    }
  }
  // This runs after the loop, so --preview wins over any --compose_megapix, whichever came first
  // on the command line.
  if (preview) compose_megapix = 0.6;
}

// Fixed help text: it shows neither the parsed values nor the defaults set above.
std::string DetailedStitcher::Settings::description() const {
  std::ostringstream os;
  os << "Stitcher Flags:\n"
        "  --preview\n"
        "      Run stitching in the preview mode. Works faster than usual mode,\n"
        "      but output image will have lower resolution.\n"
        "  --try_cuda (yes|no)\n"
        "      Try to use CUDA. The default value is 'no'. All default values\n"
        "      are for CPU mode.\n"
        "\n"
        "Motion Estimation Flags:\n"
        "  --work_megapix <float>\n"
        "      Resolution for image registration step. The default is 0.6 Mpx.\n"
        "  --features (surf|orb|sift|akaze)\n"
        "      Type of features used for images matching.\n"
        "      The default is surf if available, orb otherwise.\n"
        "  --matcher (homography|affine)\n"
        "      Matcher used for pairwise image matching.\n"
        "  --estimator (homography|affine)\n"
        "      Type of estimator used for transformation estimation.\n"
        "  --match_conf <float>\n"
        "      Confidence for feature matching step. The default is 0.65 for surf and 0.3 for orb.\n"
        "  --conf_thresh <float>\n"
        "      Threshold for two images are from the same panorama confidence.\n"
        "      The default is 1.0.\n"
        "  --ba (no|reproj|ray|affine)\n"
        "      Bundle adjustment cost function. The default is ray.\n"
        "  --ba_refine_mask (mask)\n"
        "      Set refinement mask for bundle adjustment. It looks like 'x_xxx',\n"
        "      where 'x' means refine respective parameter and '_' means don't\n"
        "      refine one, and has the following format:\n"
        "      <fx><skew><ppx><aspect><ppy>. The default mask is 'xxxxx'. If bundle\n"
        "      adjustment doesn't support estimation of selected parameter then\n"
        "      the respective flag is ignored.\n"
        "  --wave_correct (no|horiz|vert)\n"
        "      Perform wave effect correction. The default is 'horiz'.\n"
        "\n"
        "Compositing Flags:\n"
        "  --warp (affine|plane|cylindrical|spherical|fisheye|stereographic|compressedPlaneA2B1|"
        "compressedPlaneA1.5B1|compressedPlanePortraitA2B1|compressedPlanePortraitA1.5B1|paniniA2B1|"
        "paniniA1.5B1|paniniPortraitA2B1|paniniPortraitA1.5B1|mercator|transverseMercator)\n"
        "      Warp surface type. The default is 'spherical'.\n"
        "  --seam_megapix <float>\n"
        "      Resolution for seam estimation step. The default is 0.1 Mpx.\n"
        "  --seam (no|voronoi|gc_color|gc_colorgrad|dp_color|dp_colorgrad)\n"
        "      Seam estimation method. The default is 'gc_color'.\n"
        "  --compose_megapix <float>\n"
        "      Resolution for compositing step. Use -1 for original resolution.\n"
        "      The default is -1.\n"
        "  --expos_comp (no|gain|gain_blocks|channels|channels_blocks)\n"
        "      Exposure compensation method. The default is 'gain_blocks'.\n"
        "  --expos_comp_nr_feeds <int>\n"
        "      Number of exposure compensation feed. The default is 1.\n"
        "  --expos_comp_nr_filtering <int>\n"
        "      Number of filtering iterations of the exposure compensation gains.\n"
        "      Only used when using a block exposure compensation method.\n"
        "      The default is 2.\n"
        "  --expos_comp_block_size <int>\n"
        "      BLock size in pixels used by the exposure compensator.\n"
        "      Only used when using a block exposure compensation method.\n"
        "      The default is 32.\n"
        "  --blend (no|feather|multiband)\n"
        "      Blending method. The default is 'multiband'.\n"
        "  --blend_strength <float>\n"
        "      Blending strength from [0,100] range. The default is 5.\n"
        "  --rangewidth <int>\n"
        "      uses range_width to limit number of images to match with.\n";
  return os.str();
}

DetailedStitcher::DetailedStitcher(const Settings& settings) : _settings(settings) {}

}  // namespace lumaweave
