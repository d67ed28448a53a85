// The detailed stitcher on four views panned over a real photo: every feature type, seam
// finder, blender, exposure compensator and warp surface gives the panorama rendered straight
// from the photo; the progress report, every failure, and OpenCV's one-call stitcher beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching.hpp>

#include "detailed_stitcher_fixture.hpp"
#include "support/scene.hpp"

namespace {

using lwtest::panoSettings;
using lwtest::runPano;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s.empty() ? "(defaults)" : s;
}

struct Quality {
  double min_psnr;
  double max_point_error;
  double max_holes = 0.002;
};

// Stitches, scores against the truth and prints one row of figures.
lwrig::PanoScore stitchAndScore(const std::vector<std::string>& flags, const std::vector<cv::Mat>& views,
                                const cv::Mat& truth, const cv::Mat& covered, const Quality& q) {
  const lwtest::PanoRun run = runPano(panoSettings(flags), views);
  EXPECT_TRUE(run.ok) << join(flags) << "\n" << run.err;
  if (!run.ok) return {};
  const lwrig::PanoScore s = lwrig::scorePanorama(run.panorama, truth, covered);
  std::printf("  %-58s %6.2f s %5dx%-4d PSNR %5.2f dB, points %5.2f px (%4d), holes %5.2f %%\n", join(flags).c_str(),
              run.seconds, run.panorama.cols, run.panorama.rows, s.psnr, s.point_error, s.inliers, 100 * s.holes);
  EXPECT_TRUE(s.registered) << join(flags);
  EXPECT_GT(s.psnr, q.min_psnr) << join(flags);
  EXPECT_LT(s.point_error, q.max_point_error) << join(flags);
  EXPECT_LT(s.holes, q.max_holes) << join(flags);
  return s;
}

// One option at a time away from the defaults covers every name the flags accept.
TEST(DetailedStitcher, EveryStageOptionGivesThePhotosPanorama) {
  const auto& views = lwtest::panoViews().views();
  const Quality good{28, 0.8};
  std::vector<std::vector<std::string>> cases = {{}};
  for (const char* f : {"orb", "akaze", "sift"}) cases.push_back({"--features", f});
  for (const char* s : {"no", "voronoi", "gc_colorgrad", "dp_color", "dp_colorgrad"}) cases.push_back({"--seam", s});
  for (const char* b : {"no", "feather"}) cases.push_back({"--blend", b});
  for (const char* e : {"no", "gain", "channels", "channels_blocks"}) cases.push_back({"--expos_comp", e});
  cases.push_back({"--ba", "ray", "--ba_refine_mask", "x_x_x"});
  cases.push_back({"--rangewidth", "2"});
  cases.push_back({"--preview"});
  cases.push_back({"--work_megapix", "-1", "--compose_megapix", "0.1"});
  cv::Mat truth, covered;
  lwtest::panoTruth("spherical", truth, covered);
  for (const std::vector<std::string>& flags : cases) stitchAndScore(flags, views, truth, covered, good);

  // Choices that do not fit a pure pan (an affine matcher, no or reprojection-error
  // adjustment on a homography start) still end in a panorama; their figures are printed only.
  for (const std::vector<std::string>& flags :
       std::vector<std::vector<std::string>>{{"--ba", "reproj"}, {"--ba", "no"}, {"--matcher", "affine"}}) {
    const lwtest::PanoRun run = runPano(panoSettings(flags), views);
    EXPECT_TRUE(run.ok) << join(flags) << run.err;
    const lwrig::PanoScore s = lwrig::scorePanorama(run.panorama, truth, covered);
    std::printf("  %-58s %6.2f s %5dx%-4d PSNR %5.2f dB, holes %5.2f %% (not held to the bar)\n", join(flags).c_str(),
                run.seconds, run.panorama.cols, run.panorama.rows, s.psnr, 100 * s.holes);
  }
}

TEST(DetailedStitcher, EveryWarpSurfaceGivesThePhotosPanorama) {
  const auto& views = lwtest::panoViews().views();
  for (const char* warp : {"plane", "cylindrical", "spherical", "fisheye", "stereographic", "compressedPlaneA2B1",
                           "compressedPlaneA1.5B1", "compressedPlanePortraitA2B1", "compressedPlanePortraitA1.5B1",
                           "paniniA2B1", "paniniA1.5B1", "paniniPortraitA2B1", "paniniPortraitA1.5B1", "mercator",
                           "transverseMercator"}) {
    cv::Mat truth, covered;
    lwtest::panoTruth(warp, truth, covered);
    // OpenCV's matcher draws its RANSAC samples from the global RNG, so the registration moves
    // a little with the tests run before; surfaces that stretch the ends of a level pan (plane,
    // the portrait compressed planes) then miss up to about half a percent of the truth's
    // outermost pixels. The geometry itself is held by the point error.
    stitchAndScore({"--warp", warp, "--seam", "voronoi"}, views, truth, covered, {26, 1.0, 0.01});
  }
  // The affine surface belongs to affine sets: shifted crops of the photo.
  const lwrig::ScanViews& scans = lwtest::scanSet();
  stitchAndScore({"--warp", "affine", "--matcher", "affine", "--estimator", "affine", "--ba", "affine",
                  "--wave_correct", "no", "--expos_comp", "no"},
                 scans.views, scans.truth, scans.covered, {30, 0.8});
}

// Registration below full size: the seam stage must scale the registration cameras by seam
// scale over work scale, or the seams land in the wrong places.
TEST(DetailedStitcher, SeamsStayInPlaceWhenRegistrationRunsSmaller) {
  const auto& views = lwtest::panoViews().views();
  cv::Mat truth, covered;
  lwtest::panoTruth("spherical", truth, covered);
  for (const char* seam : {"gc_color", "voronoi", "dp_color"}) {
    const std::vector<std::string> flags = {"--features", "orb", "--work_megapix", "0.05", "--seam", seam};
    // (Seams at the seam scale itself left 13 % of the panorama black here, PSNR 14 dB.)
    stitchAndScore(flags, views, truth, covered, {25, 1.0});
    const lwtest::PanoRun run = runPano(panoSettings(flags), views);
    const double work_scale = std::sqrt(0.05e6 / views[0].size().area());
    EXPECT_TRUE(has(run.out, "Resize image by work_scale: " + std::to_string(work_scale).substr(0, 5)));
    char aspect[64];
    std::snprintf(aspect, sizeof aspect, "seam work aspect: %.6g\n", 0.16 / work_scale);
    EXPECT_TRUE(has(run.out, aspect)) << aspect;
  }
}

TEST(DetailedStitcher, ReportsEveryStage) {
  const auto& views = lwtest::panoViews().views();
  const lwtest::PanoRun run = runPano(panoSettings({}), views);
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* line :
       {"Input image number: 4\n", "Resize image by work_scale: 1\n", "Features in image #3: ",
        "Resize image by seam scale: 0.16\n", "Finding features, time: ", "Pairwise matching, type: homography\n",
        "Pairwise matching, time: ", "Good images for panorama: 4\n", "Motion esitimation, type: homography\n",
        "Initial camera intrinsics #4:\nK:\n", "Bundle adjuster cost function: ray\n", "Camera #1:\nK:\n",
        "warped_image_scale: ", "Warping images (auxiliary)...\n", "Warper, type: spherical\n",
        "seam work aspect: 0.16\n", "input image size: [77 x 58]\n", "corner 0: [", "Warping images, time: ",
        "Compensating exposure, type: 2\n", "exp size: ", "exp time: ", "Compensating exposure, time: ",
        "Finding seams, type: gc_color\n", "Finding seams, time: ", "Compositing...\n", "Compositing image #3\n",
        "compose_work_aspect: 1\n", "warped_image_scale for warper: ", "sz: [480 x 360]\n", "corners: 0[",
        "size 3: [", "seam corner 0: [", "Multi-band blender, number of bands: ",
        "------------------- Frame: 7\n", "Blending, time: ", "Finished, total time: "})
    EXPECT_TRUE(has(run.out, line)) << line;
  EXPECT_FALSE(has(run.out, "Resize image by copose scale"));
  EXPECT_EQ(run.panorama.type(), CV_8UC3);

  // A compose size below the input resizes; no blending strength means no blender lines.
  lwtest::PanoRun small = runPano(panoSettings({"--compose_megapix", "0.04", "--blend_strength", "0"}), views);
  ASSERT_TRUE(small.ok) << small.err;
  EXPECT_TRUE(has(small.out, "Resize image by copose scale: "));
  EXPECT_FALSE(has(small.out, "Multi-band blender"));
  EXPECT_LT(small.panorama.cols, run.panorama.cols / 2);
  lwtest::PanoRun feather = runPano(panoSettings({"--blend", "feather"}), views);
  EXPECT_TRUE(has(feather.out, "Feather blender, sharpness: "));
  lwtest::PanoRun orb = runPano(panoSettings({"--features", "orb", "--try_cuda", "yes"}), views);
  EXPECT_TRUE(orb.ok) << orb.err;
  EXPECT_TRUE(has(orb.out, "Warper, type: spherical\n"));
}

// Smaller views give SURF fewer keypoints at the default threshold of 100; on OpenCV's response
// scale it still finds enough in 400x300 views that every view joins the panorama.
TEST(DetailedStitcher, SurfKeepsEveryViewOfSmallViews) {
  lwrig::PanoViewSetup setup;
  setup.view_size = cv::Size(400, 300);
  setup.focal = 350;  // the default views' field of view
  const lwrig::PanoViews small(lwtest::sceneImage(), setup);
  const lwtest::PanoRun run = runPano(panoSettings({}), small.views());
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_TRUE(has(run.out, "Good images for panorama: 4\n"));
  for (int i = 0; i < 4; ++i) {
    const std::string line = "Features in image #" + std::to_string(i) + ": ";
    const std::size_t at = run.out.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    const int n = std::atoi(run.out.c_str() + at + line.size());
    std::printf("  400x300 view %d: %d SURF keypoints\n", i, n);
    EXPECT_GT(n, 300) << line;
  }
  cv::Mat truth, covered;
  ASSERT_TRUE(small.truth("spherical", float(setup.focal), truth, covered));
  const lwrig::PanoScore score = lwrig::scorePanorama(run.panorama, truth, covered);
  std::printf("  400x300 (surf) %.2f s %dx%d PSNR %.2f dB, points %.2f px (%d), holes %.2f %%\n", run.seconds,
              run.panorama.cols, run.panorama.rows, score.psnr, score.point_error, score.inliers, 100 * score.holes);
  EXPECT_GT(score.psnr, 28);
  EXPECT_LT(score.point_error, 0.8);
  EXPECT_LT(score.holes, 0.002);
}

// An unrelated photo among the inputs is dropped, and the kept images keep their own
// pictures, sizes and numbers through every stage.
TEST(DetailedStitcher, KeptImagesAreMappedBackThroughTheirIndices) {
  const auto& views = lwtest::panoViews().views();
  cv::Mat stranger = cv::imread(lwtest::dataPath("baboon.jpg"));
  cv::resize(stranger, stranger, cv::Size(400, 400));
  const std::vector<cv::Mat> inputs = {views[0], stranger, views[1], views[2], views[3]};
  const lwtest::PanoRun run = runPano(panoSettings({}), inputs);
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_TRUE(has(run.out, "Good images for panorama: 4\n"));
  for (const char* n : {"#1:", "#3:", "#4:", "#5:"}) {
    EXPECT_TRUE(has(run.out, std::string("Initial camera intrinsics ") + n)) << n;
    EXPECT_TRUE(has(run.out, std::string("Camera ") + n)) << n;
  }
  EXPECT_FALSE(has(run.out, "Camera #2:"));
  EXPECT_FALSE(has(run.out, "sz: [400 x 400]"));
  cv::Mat truth, covered;
  lwtest::panoTruth("spherical", truth, covered);
  const lwrig::PanoScore s = lwrig::scorePanorama(run.panorama, truth, covered);
  EXPECT_GT(s.psnr, 28);
  EXPECT_LT(s.holes, 0.002);
}

TEST(DetailedStitcher, FailuresEndInFalseWithTheirMessage) {
  const auto& views = lwtest::panoViews().views();
  cv::Mat stranger = cv::imread(lwtest::dataPath("baboon.jpg"));
  struct Case {
    std::vector<std::string> flags;
    std::vector<cv::Mat> images;
    std::string err;  // start of standard error
    void (*tweak)(lumaweave::DetailedStitcher::Settings&);
  };
  const std::vector<Case> cases = {
      {{}, {views[0]}, "Less images to stitch: 1\n", nullptr},
      {{}, {}, "Less images to stitch: 0\n", nullptr},
      {{"--features", "brisk"}, views, "Unknown 2D features type: brisk\n", nullptr},
      {{}, {views[0], cv::Mat(), views[2]}, "Empty image #1\n", nullptr},
      {{}, {views[0], stranger}, "Less images for panorama: 1\n", nullptr},
      {{"--ba", "foo"}, views, "Unknown bundle adjustment cost function: foo\n", nullptr},
      {{"--warp", "cubic"}, views, "Can't create the following warper: cubic\n", nullptr},
      {{}, views, "Can't create the following seam finder: gc\n",
       [](lumaweave::DetailedStitcher::Settings& s) { s.seam_find_type = "gc"; }},
      // OpenCV's own errors end the call too: a zero registration size, a grey image.
      {{"--work_megapix", "0"}, views, "Stitching failed: ", nullptr},
      {{}, {views[0], cv::Mat(360, 480, CV_8UC2, cv::Scalar(9, 9))}, "Stitching failed: ", nullptr},
  };
  for (const Case& c : cases) {
    lumaweave::DetailedStitcher::Settings settings = panoSettings(c.flags);
    if (c.tweak) c.tweak(settings);
    cv::Mat out(5, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    const uchar* data = out.data;
    lumaweave::DetailedStitcher stitcher(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = stitcher.Stitch(c.images, out, 0);
    const std::string stdout_text = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.err;
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << "want " << c.err << "got " << err;
    EXPECT_TRUE(has(stdout_text, "Input image number: " + std::to_string(c.images.size()) + "\n"));
    EXPECT_TRUE(out.data == data && out.size() == cv::Size(5, 5) && out.at<cv::Vec3b>(4, 4) == cv::Vec3b(1, 2, 3))
        << "output touched: " << c.err;
  }
}

// OpenCV's one-call stitcher on the same views in the same run: time and size side by side.
TEST(DetailedStitcher, BesideCvStitcher) {
  const auto& views = lwtest::panoViews().views();
  cv::Mat truth, covered;
  lwtest::panoTruth("spherical", truth, covered);
  const lwtest::PanoRun ours = runPano(panoSettings({}), views);
  ASSERT_TRUE(ours.ok);
  cv::Mat theirs;
  const int64 t = cv::getTickCount();
  ASSERT_EQ(cv::Stitcher::create(cv::Stitcher::PANORAMA)->stitch(views, theirs), cv::Stitcher::OK);
  const double seconds = double(cv::getTickCount() - t) / cv::getTickFrequency();
  const lwrig::PanoScore a = lwrig::scorePanorama(ours.panorama, truth, covered);
  const lwrig::PanoScore b = lwrig::scorePanorama(theirs, truth, covered);
  std::printf("  DetailedStitcher (surf): %.2f s, %dx%d, PSNR %.2f dB, points %.2f px\n", ours.seconds,
              ours.panorama.cols, ours.panorama.rows, a.psnr, a.point_error);
  std::printf("  cv::Stitcher (orb):      %.2f s, %dx%d, PSNR %.2f dB, points %.2f px\n", seconds, theirs.cols,
              theirs.rows, b.psnr, b.point_error);
  // Both register the same views at the same focal length: sizes agree within a few pixels.
  EXPECT_NEAR(ours.panorama.cols, theirs.cols, 8);
  EXPECT_NEAR(ours.panorama.rows, theirs.rows, 8);
  EXPECT_GT(b.psnr, 28);
}

}  // namespace
