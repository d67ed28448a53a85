// The detailed stitcher's flags: every flag and value, every refusal and its message, the
// order rules, and a flag that ends the list without its value.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumaweave/detailed_stitcher.hpp"

namespace {

using Settings = lumaweave::DetailedStitcher::Settings;

// Prepends "pano" as argv[0] and builds a null-terminated char* array pointing into args' own
// strings. args is taken by value so those buffers live until the Settings constructor returns. A
// refusal throws std::runtime_error out of this call.
Settings parse(std::vector<std::string> args) {
  args.insert(args.begin(), "pano");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return Settings(int(args.size()), argv.data());
}

// Parses and returns the exception text ("" when accepted) and what went to stdout / stderr.
std::string refusal(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string what;
  // Only std::runtime_error is caught; any other exception still escapes to the test.
  try {
    parse(args);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  // Both captures are ended on every path, including after a refusal, so the next case starts
  // fresh ones.
  const std::string o = testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (out) *out = o;
  if (err) *err = e;
  return what;
}

TEST(DetailedSettings, DefaultsBeforeAnyFlag) {
  // An empty flag list is refused, so the smallest accepted list sets try_cuda to no, which leaves
  // every other field at its default.
  const Settings s = parse({"--try_cuda", "no"});
  EXPECT_FALSE(s.preview);
  EXPECT_FALSE(s.try_cuda);
  EXPECT_DOUBLE_EQ(s.work_megapix, 0.6);
  EXPECT_DOUBLE_EQ(s.seam_megapix, 0.1);
  EXPECT_DOUBLE_EQ(s.compose_megapix, -1);
  EXPECT_FLOAT_EQ(s.conf_thresh, 1.f);
  EXPECT_EQ(s.features_type, "surf");
  EXPECT_FLOAT_EQ(s.match_conf, 0.5f);
  EXPECT_EQ(s.range_width, -1);
  EXPECT_EQ(s.matcher_type, "homography");
  EXPECT_EQ(s.estimator_type, "homography");
  EXPECT_EQ(s.ba_cost_func, "ray");
  EXPECT_EQ(s.ba_refine_mask, "xxxxx");
  EXPECT_TRUE(s.do_wave_correct);
  EXPECT_EQ(s.wave_correct, cv::detail::WAVE_CORRECT_HORIZ);
  EXPECT_EQ(s.warp_type, "spherical");
  EXPECT_EQ(s.expos_comp_type, 2);
  EXPECT_EQ(s.expos_comp_nr_feeds, 1);
  EXPECT_EQ(s.expos_comp_nr_filtering, 2);
  EXPECT_EQ(s.expos_comp_block_size, 32);
  EXPECT_EQ(s.seam_find_type, "gc_color");
  EXPECT_EQ(s.blend_type, 2);
  EXPECT_FLOAT_EQ(s.blend_strength, 5.f);

  // A copy carries the same values, including the enum field.
  const Settings copy(s);
  EXPECT_EQ(copy.warp_type, s.warp_type);
  EXPECT_EQ(copy.wave_correct, s.wave_correct);
}

// Each case parses its own flag list and runs a check on the result. A throw is reported as a
// failure, and any stdout output fails the case, because accepted flags print nothing.
TEST(DetailedSettings, EveryFlagSetsItsField) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Settings&)> check;
  };
  // Rules the cases pin down: a later flag overrides an earlier one, and numeric text that does
  // not parse becomes 0 ("abc", "x"). --features, --warp and --ba take any value unchecked.
  // --features orb resets match_conf to 0.3, so --match_conf wins only when it comes after, and
  // akaze keeps 0.5. --expos_comp maps no, gain, gain_blocks, channels and channels_blocks to 0
  // through 4, and --blend maps no, feather and multiband to 0 through 2. --preview forces
  // compose_megapix to 0.6 on whichever side of --compose_megapix it sits.
  const std::vector<Case> cases = {
      {{"--preview"}, [](const Settings& s) { return s.preview && s.compose_megapix == 0.6; }},
      {{"--try_cuda", "yes"}, [](const Settings& s) { return s.try_cuda; }},
      {{"--try_cuda", "yes", "--try_cuda", "no"}, [](const Settings& s) { return !s.try_cuda; }},
      {{"--work_megapix", "1.5"}, [](const Settings& s) { return s.work_megapix == 1.5; }},
      {{"--work_megapix", "-1"}, [](const Settings& s) { return s.work_megapix == -1; }},
      {{"--work_megapix", "abc"}, [](const Settings& s) { return s.work_megapix == 0; }},
      {{"--seam_megapix", "0.5"}, [](const Settings& s) { return s.seam_megapix == 0.5; }},
      {{"--compose_megapix", "2"}, [](const Settings& s) { return s.compose_megapix == 2; }},
      {{"--features", "orb"}, [](const Settings& s) { return s.features_type == "orb" && s.match_conf == 0.3f; }},
      {{"--features", "akaze"}, [](const Settings& s) { return s.features_type == "akaze" && s.match_conf == 0.5f; }},
      {{"--features", "nonsense"}, [](const Settings& s) { return s.features_type == "nonsense"; }},
      {{"--features", "orb", "--match_conf", "0.4"}, [](const Settings& s) { return s.match_conf == 0.4f; }},
      {{"--match_conf", "0.4", "--features", "orb"}, [](const Settings& s) { return s.match_conf == 0.3f; }},
      {{"--matcher", "affine"}, [](const Settings& s) { return s.matcher_type == "affine"; }},
      {{"--matcher", "homography"}, [](const Settings& s) { return s.matcher_type == "homography"; }},
      {{"--estimator", "affine"}, [](const Settings& s) { return s.estimator_type == "affine"; }},
      {{"--conf_thresh", "0.7"}, [](const Settings& s) { return s.conf_thresh == 0.7f; }},
      {{"--ba", "foo"}, [](const Settings& s) { return s.ba_cost_func == "foo"; }},
      {{"--ba", "reproj"}, [](const Settings& s) { return s.ba_cost_func == "reproj"; }},
      {{"--ba_refine_mask", "x_x_x"}, [](const Settings& s) { return s.ba_refine_mask == "x_x_x"; }},
      {{"--wave_correct", "no"}, [](const Settings& s) { return !s.do_wave_correct; }},
      {{"--wave_correct", "vert"},
       [](const Settings& s) { return s.do_wave_correct && s.wave_correct == cv::detail::WAVE_CORRECT_VERT; }},
      {{"--wave_correct", "no", "--wave_correct", "horiz"},
       [](const Settings& s) { return s.do_wave_correct && s.wave_correct == cv::detail::WAVE_CORRECT_HORIZ; }},
      {{"--warp", "mercator"}, [](const Settings& s) { return s.warp_type == "mercator"; }},
      {{"--warp", "whatever"}, [](const Settings& s) { return s.warp_type == "whatever"; }},
      {{"--expos_comp", "no"}, [](const Settings& s) { return s.expos_comp_type == 0; }},
      {{"--expos_comp", "gain"}, [](const Settings& s) { return s.expos_comp_type == 1; }},
      {{"--expos_comp", "gain_blocks"}, [](const Settings& s) { return s.expos_comp_type == 2; }},
      {{"--expos_comp", "channels"}, [](const Settings& s) { return s.expos_comp_type == 3; }},
      {{"--expos_comp", "channels_blocks"}, [](const Settings& s) { return s.expos_comp_type == 4; }},
      {{"--expos_comp_nr_feeds", "3"}, [](const Settings& s) { return s.expos_comp_nr_feeds == 3; }},
      {{"--expos_comp_nr_filtering", "5"}, [](const Settings& s) { return s.expos_comp_nr_filtering == 5; }},
      {{"--expos_comp_block_size", "16"}, [](const Settings& s) { return s.expos_comp_block_size == 16; }},
      {{"--expos_comp_block_size", "x"}, [](const Settings& s) { return s.expos_comp_block_size == 0; }},
      {{"--seam", "no"}, [](const Settings& s) { return s.seam_find_type == "no"; }},
      {{"--seam", "voronoi"}, [](const Settings& s) { return s.seam_find_type == "voronoi"; }},
      {{"--seam", "gc_colorgrad"}, [](const Settings& s) { return s.seam_find_type == "gc_colorgrad"; }},
      {{"--seam", "dp_color"}, [](const Settings& s) { return s.seam_find_type == "dp_color"; }},
      {{"--seam", "dp_colorgrad"}, [](const Settings& s) { return s.seam_find_type == "dp_colorgrad"; }},
      {{"--blend", "no"}, [](const Settings& s) { return s.blend_type == 0; }},
      {{"--blend", "feather"}, [](const Settings& s) { return s.blend_type == 1; }},
      {{"--blend", "multiband"}, [](const Settings& s) { return s.blend_type == 2; }},
      {{"--rangewidth", "2"}, [](const Settings& s) { return s.range_width == 2; }},
      {{"--blend_strength", "0"}, [](const Settings& s) { return s.blend_strength == 0.f; }},
      {{"--blend_strength", "12.5"}, [](const Settings& s) { return s.blend_strength == 12.5f; }},
      // Preview wins over an explicit compose size, whatever the order.
      {{"--preview", "--compose_megapix", "2"}, [](const Settings& s) { return s.compose_megapix == 0.6; }},
      {{"--compose_megapix", "2", "--preview"}, [](const Settings& s) { return s.compose_megapix == 0.6; }},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined flag list labels each failure with its case.
    for (const auto& a : c.args) joined += a + " ";
    testing::internal::CaptureStdout();
    try {
      const Settings s = parse(c.args);
      EXPECT_TRUE(c.check(s)) << joined;
    } catch (const std::exception& e) {
      ADD_FAILURE() << joined << "threw " << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << joined;
  }
}

// Each refusal prints its message plus a newline on stdout, throws a runtime_error with the same
// text, and writes nothing to stderr.
TEST(DetailedSettings, RefusalsPrintAndThrowTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // From the cases: values are case-sensitive ("YES" is refused), and the refinement mask must be
  // exactly five characters. Positional words, single-dash flags, unknown flag names and the empty
  // string are all unknown arguments, and --preview takes no value, so "0.6" after it is unknown
  // too. A flag left without its value at the end is refused with its own message, even where any
  // value would be accepted, and also when it follows a valueless flag.
  const std::vector<Case> cases = {
      {{"--try_cuda", "maybe"}, "Bad --try_cuda flag value"},
      {{"--try_cuda", "YES"}, "Bad --try_cuda flag value"},
      {{"--matcher", "orb"}, "Bad --matcher flag value"},
      {{"--estimator", "plane"}, "Bad --estimator flag value"},
      {{"--ba_refine_mask", "xx_x"}, "Incorrect refinement mask length."},
      {{"--ba_refine_mask", "xxxxxx"}, "Incorrect refinement mask length."},
      {{"--wave_correct", "diagonal"}, "Bad --wave_correct flag value"},
      {{"--expos_comp", "blocks"}, "Bad exposure compensation method"},
      {{"--seam", "gc"}, "Bad seam finding method"},
      {{"--blend", "poisson"}, "Bad blending method"},
      {{"--bogus"}, "Unknown argument"},
      {{"-preview"}, "Unknown argument"},
      {{"image0.jpg"}, "Unknown argument"},
      {{"--features", "orb", "image0.jpg", "image1.jpg"}, "Unknown argument"},
      {{"--try_use_gpu", "yes"}, "Unknown argument"},
      {{"--preview", "--preview", "0.6"}, "Unknown argument"},
      {{""}, "Unknown argument"},
      // A flag whose value is missing at the end of the list: refused, argv never read past.
      {{"--try_cuda"}, "Bad --try_cuda flag value"},
      {{"--matcher"}, "Bad --matcher flag value"},
      {{"--estimator"}, "Bad --estimator flag value"},
      {{"--ba_refine_mask"}, "Incorrect refinement mask length."},
      {{"--wave_correct"}, "Bad --wave_correct flag value"},
      {{"--expos_comp"}, "Bad exposure compensation method"},
      {{"--seam"}, "Bad seam finding method"},
      {{"--blend"}, "Bad blending method"},
      {{"--work_megapix"}, "Bad --work_megapix flag value"},
      {{"--seam_megapix"}, "Bad --seam_megapix flag value"},
      {{"--compose_megapix"}, "Bad --compose_megapix flag value"},
      {{"--features"}, "Bad --features flag value"},
      {{"--match_conf"}, "Bad --match_conf flag value"},
      {{"--conf_thresh"}, "Bad --conf_thresh flag value"},
      {{"--ba"}, "Bad --ba flag value"},
      {{"--warp"}, "Bad --warp flag value"},
      {{"--expos_comp_nr_feeds"}, "Bad --expos_comp_nr_feeds flag value"},
      {{"--expos_comp_nr_filtering"}, "Bad --expos_comp_nr_filtering flag value"},
      {{"--expos_comp_block_size"}, "Bad --expos_comp_block_size flag value"},
      {{"--rangewidth"}, "Bad --rangewidth flag value"},
      {{"--blend_strength"}, "Bad --blend_strength flag value"},
      {{"--preview", "--warp"}, "Bad --warp flag value"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    std::string out, err;
    // refusal returns the exception text and fills out and err with what was printed during the
    // parse.
    EXPECT_EQ(refusal(c.args, &out, &err), c.message) << joined;
    EXPECT_EQ(out, c.message + "\n") << joined;
    EXPECT_EQ(err, "") << joined;
  }
}

// Unlike the flag refusals, an empty list reports on stderr and leaves stdout empty.
TEST(DetailedSettings, NoArgumentsIsRefusedOnStandardError) {
  char name[] = "pano";
  char* argv[] = {name, nullptr};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THROW(
      {
        try {
          Settings s(1, argv);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "No argument for settings");
          // Rethrowing lets EXPECT_THROW confirm the exception type once the text has been
          // checked.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No argument for settings\n");
}

// The help text comes from parsed settings. Its exact line count, first section,
// blank-line-separated section headings, warp list and final entry are all fixed by the checks
// below.
TEST(DetailedSettings, DescriptionListsEveryFlag) {
  const std::string text = parse({"--preview"}).description();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 63);
  // rfind from position 0 can only match at the very start, so this is a starts-with test.
  EXPECT_EQ(text.rfind("Stitcher Flags:\n  --preview\n", 0), 0u);
  EXPECT_NE(text.find("\n\nMotion Estimation Flags:\n  --work_megapix <float>\n"), std::string::npos);
  EXPECT_NE(text.find("\n\nCompositing Flags:\n  --warp (affine|plane|cylindrical|spherical|fisheye|"
                      "stereographic|compressedPlaneA2B1|compressedPlaneA1.5B1|compressedPlanePortraitA2B1|"
                      "compressedPlanePortraitA1.5B1|paniniA2B1|paniniA1.5B1|paniniPortraitA2B1|"
                      "paniniPortraitA1.5B1|mercator|transverseMercator)\n"),
            std::string::npos);
  EXPECT_NE(text.find("      Confidence for feature matching step. The default is 0.65 for surf and 0.3 for orb.\n"),
            std::string::npos);
  // Names followed by a space, like "--ba " and "--seam ", must not be matched by longer flags
  // sharing the prefix, such as --ba_refine_mask or --seam_megapix.
  for (const char* flag : {"--try_cuda", "--features", "--matcher", "--estimator", "--match_conf", "--conf_thresh",
                           "--ba ", "--ba_refine_mask", "--wave_correct", "--seam_megapix", "--seam ",
                           "--compose_megapix", "--expos_comp ", "--expos_comp_nr_feeds", "--expos_comp_nr_filtering",
                           "--expos_comp_block_size", "--blend ", "--blend_strength", "--rangewidth"})
    EXPECT_NE(text.find(std::string("\n  ") + flag), std::string::npos) << flag;
  // The last entry must be --rangewidth with its help line, so any flag appended after it fails
  // this check.
  const std::string tail = "  --rangewidth <int>\n      uses range_width to limit number of images to match with.\n";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
