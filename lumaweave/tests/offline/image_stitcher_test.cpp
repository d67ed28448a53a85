// The one-call stitcher: its flags, and Stitch against cv::Stitcher itself on the same views.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/stitching.hpp>

#include "lumaweave/image_stitcher.hpp"
#include "pano_views.hpp"
#include "support/scene.hpp"

namespace {

using Settings = lumaweave::ImageStitcher::Settings;

// Builds an argv the way main receives it: "pano" goes in front as the program name, a null
// pointer ends the array, and argc counts only the strings. Args is taken by value so its strings,
// which argv points into, outlive the Settings call.
Settings parse(std::vector<std::string> args) {
  args.insert(args.begin(), "pano");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return Settings(int(args.size()), argv.data());
}

TEST(ImageStitcherSettings, FlagsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" = accepted
    bool d3;
    cv::Stitcher::Mode mode;
  };
  // Later flags override earlier ones ("--mode scans --mode panorama" ends in panorama). Mode
  // values are case-sensitive. A "--mode" with nothing after it is refused, and "--d3" takes no
  // value, so a "3" after it counts as an unknown argument.
  const std::vector<Case> cases = {
      {{"--d3", "--mode", "scans"}, "", true, cv::Stitcher::SCANS},
      {{"--mode", "panorama", "--d3"}, "", true, cv::Stitcher::PANORAMA},
      {{"--mode", "scans", "--mode", "panorama"}, "", false, cv::Stitcher::PANORAMA},
      {{"--d3"}, "", true, cv::Stitcher::PANORAMA},
      {{"--try_use_gpu", "yes"}, "Unknown argument", false, cv::Stitcher::PANORAMA},
      {{"--mode", "affine"}, "Bad --mode flag value", false, cv::Stitcher::PANORAMA},
      {{"--mode", "SCANS"}, "Bad --mode flag value", false, cv::Stitcher::PANORAMA},
      {{"--d3", "--mode"}, "Bad --mode flag value", false, cv::Stitcher::PANORAMA},
      {{"--mode"}, "Bad --mode flag value", false, cv::Stitcher::PANORAMA},
      {{"image.jpg"}, "Unknown argument", false, cv::Stitcher::PANORAMA},
      {{"--d3", "3"}, "Unknown argument", false, cv::Stitcher::PANORAMA},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // A refusal is both thrown and printed to standard output with a newline; an accepted case
    // prints nothing, which the check after the try block holds.
    testing::internal::CaptureStdout();
    std::string what;
    try {
      const Settings s = parse(c.args);
      EXPECT_EQ(s.divide_images, c.d3) << joined;
      EXPECT_EQ(s.mode, c.mode) << joined;
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.message) << joined;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message.empty() ? "" : c.message + "\n") << joined;
  }

  // Argc of 1, only the program name, throws and writes its message to standard error, not
  // standard output.
  char name[] = "pano";
  char* argv[] = {name, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_THROW(Settings(1, argv), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No argument for settings\n");

  // The help text comes from a default-constructed Settings, so it needs no arguments.
  const std::string help = Settings().description();
  EXPECT_EQ(help,
            "Flags:\n"
            "  --d3\n"
            "      internally creates three chunks of each image to increase stitching success\n"
            "  --mode (panorama|scans)\n"
            "      Determines configuration of stitcher. The default is 'panorama',\n"
            "      mode suitable for creating photo panoramas. Option 'scans' is suitable\n"
            "      for stitching materials under affine transformation, such as scans.\n"
            "  --try_use_gpu (yes|no)\n"
            "      try cuda.\n");
}

// Both modes give exactly what cv::Stitcher gives for the same images: panned views of a real
// photo for panorama mode, shifted crops of it for scans.
TEST(ImageStitcher, EqualsCvStitcherInBothModes) {
  const cv::Mat photo = lwtest::sceneImage();
  const lwrig::PanoViews pan(photo);
  const lwrig::ScanViews scans = lwrig::scanViews(photo);
  struct Case {
    cv::Stitcher::Mode mode;
    const std::vector<cv::Mat>* views;
  };
  // Views are held by pointer so neither set is copied; pan and scans outlive the loop.
  for (const Case& c : {Case{cv::Stitcher::PANORAMA, &pan.views()}, Case{cv::Stitcher::SCANS, &scans.views}}) {
    Settings settings;
    settings.mode = c.mode;
    cv::Mat ours, theirs;
    // cv::Stitcher draws on OpenCV's global random generator: both runs start from one state.
    cv::theRNG().state = 0x5eed;
    ASSERT_TRUE(lumaweave::ImageStitcher(settings).Stitch(*c.views, ours)) << "mode " << int(c.mode);
    cv::theRNG().state = 0x5eed;
    ASSERT_EQ(cv::Stitcher::create(c.mode)->stitch(*c.views, theirs), cv::Stitcher::OK);
    // Sizes are compared first so the zero NORM_INF below means every pixel matches, not a norm
    // over mismatched shapes.
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0) << "mode " << int(c.mode);
  }
}

// Error code 1 is cv::Stitcher::ERR_NEED_MORE_IMGS. A single view gets it directly.
TEST(ImageStitcher, FailuresReportTheStatusCode) {
  const lwrig::PanoViews pan(lwtest::sceneImage());
  cv::Mat out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(lumaweave::ImageStitcher(Settings()).Stitch({pan.views()[0]}, out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't stitch images, error code = 1\n");

  // Two views that share nothing: camera estimation has nothing to work with.
  cv::Mat noise(360, 480, CV_8UC3);
  // Uniform noise in [0, 255) on all three channels, so nothing in it matches the photo's
  // features.
  cv::randu(noise, 0, 255);
  testing::internal::CaptureStderr();
  // The noise pair ends in the same code 1 as a single view.
  EXPECT_FALSE(lumaweave::ImageStitcher(Settings()).Stitch({pan.views()[0], noise}, out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't stitch images, error code = 1\n");

  // An image OpenCV cannot take ends in false, not in an exception.
  testing::internal::CaptureStderr();
  // Only the prefix is checked here, since the status code for an empty image is not pinned down.
  EXPECT_FALSE(lumaweave::ImageStitcher(Settings()).Stitch({pan.views()[0], cv::Mat()}, out));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't stitch images"), std::string::npos);
}

}  // namespace
