// The live calibrator on a 1920x1080 rig with undistortion and detect_scale 0.5 (detection at
// 960x540), against the closest OpenCV CPU work in the same run:
// - add_frame (undistort, resize, grey, SURF on the facing halves, match, refine, picture)
//   against cv::remap + resize + SIFT on the same masks + BestOf2NearestMatcher on the same frames;
// - estimate over 5 pairs, and the camera estimation alone (homography estimator, reprojection
//   bundle adjuster, wave correction) on the calibrator's pooled matches, against OpenCV's
//   HomographyBasedEstimator + BundleAdjusterReproj + waveCorrect on the same matches.
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/matchers.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include "bench_support.hpp"
#include "calib/live_calibrator_internal.hpp"
#include "lumaweave/cuda/surf.hpp"
#include "lumaweave/fast_estimators.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "rig_synth.hpp"

namespace lc = lumaweave::cuda;

namespace {

// Number of rotated scenes rendered into camera pairs; BM_Estimate feeds all of them to the
// calibrator.
constexpr int kPairs = 5;
// Half of the 1920x1080 rig frame, matching detect_scale 0.5 in the settings.
const cv::Size kDetectSize(960, 540);

// The calibrator's progress lines would drown the benchmark table.
struct QuietStdout {
  std::ostringstream sink;
  // This works only because sink is declared before old: members initialise in declaration order,
  // so sink exists when its buffer is swapped into std::cout. The destructor restores the original
  // buffer.
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  ~QuietStdout() { std::cout.rdbuf(old); }
};

// Loads a sample photo, or falls back to an 800x600 synthetic scene, then scales it to 600 rows
// keeping the aspect ratio with integer division. For example, 1000x750 becomes 800x600.
cv::Mat photo(const std::string& name) {
  cv::Mat img = cv::imread(std::string(LUMAWEAVE_OPENCV_DATA) + "/" + name, cv::IMREAD_COLOR);
  if (img.empty()) img = lwbench::scene(cv::Size(800, 600));
  cv::resize(img, img, cv::Size(img.cols * 600 / img.rows, 600), 0, 0, cv::INTER_AREA);
  return img;
}

// For camera 0 this keeps the right half (x 480 to 959); for camera 1 it keeps the left half (x 0
// to 479). These are the halves the two cameras share.
cv::Mat facingHalf(int camera) {
  cv::Mat mask(kDetectSize, CV_8U, cv::Scalar(0));
  const int w = kDetectSize.width / 2;
  mask(cv::Rect((1 - camera) * w, 0, w, kDetectSize.height)).setTo(255);
  return mask;
}

// Built once and shared by every benchmark, so rendering, undistortion maps and match pooling stay
// out of the timed loops.
struct Setup {
  // Only frame_size is set; the rest of RigSetup keeps its defaults.
  lwrig::Rig rig{[] {
    lwrig::RigSetup s;
    s.frame_size = cv::Size(1920, 1080);
    return s;
  }()};
  std::string settings;
  // kPairs entries, each holding the two rendered camera frames.
  std::vector<std::vector<cv::Mat>> pairs;
  // Plain OpenCV undistortion, as the Undistorter builds it.
  cv::Mat und_x, und_y;
  // The calibrator's pooled matches over all pairs, in its own and in OpenCV's types.
  std::vector<lumaweave::ImageFeatures> features;
  // One match set covering all pairs, between the pooled camera 0 and camera 1 features.
  lumaweave::MatchesInfo pooled;
  // Copies of the pooled data in OpenCV's types for BM_OpenCVEstimateCameras.
  std::vector<cv::detail::ImageFeatures> cv_features;
  std::vector<cv::detail::MatchesInfo> cv_pairwise;

  Setup() {
    // The rig files are written into the system temp directory on every run.
    const std::string dir = (std::filesystem::temp_directory_path() / "lumaweave_calib_bench").string();
    std::filesystem::create_directories(dir);
    std::string info, params;
    rig.write_files(dir, info, params);
    // detect_scale 0.5 makes the calibrator detect at kDetectSize.
    settings = "{\"cameras_info\": \"" + info + "\", \"detect_scale\": 0.5}";

    cv::Mat set;
    // hconcat needs equal heights; photo returns 600 rows for each image.
    cv::hconcat(std::vector<cv::Mat>{photo("leuvenA.jpg"), photo("leuvenB.jpg"), photo("building.jpg")}, set);
    for (int k = 0; k < kPairs; ++k) {
      // The strip is rotated left by shift columns with wrap-around, so each pair sees a different
      // view. For 2400 columns and k = 2, shift is 960; k = 0 uses the strip unchanged.
      const int shift = set.cols * k / kPairs;
      cv::Mat scene = set;
      if (shift > 0) cv::hconcat(set.colRange(shift, set.cols), set.colRange(0, shift), scene);
      // emplace_back adds an empty frame list that render fills.
      rig.render(scene, pairs.emplace_back());
    }

    const cv::Size size = rig.setup().frame_size;
    // alpha 1.0 keeps every source pixel in view. The resulting maps are float maps for cv::remap.
    const cv::Mat newK = cv::getOptimalNewCameraMatrix(rig.K(), rig.D(), size, 1.0, cv::Size(), nullptr, false);
    cv::initUndistortRectifyMap(rig.K(), rig.D(), cv::Mat(), newK, size, CV_32FC1, und_x, und_y);
    // Must run last, since it reads pairs and the undistortion maps.
    poolCalibratorMatches();
  }

  // The calibrator's collection steps (detection, matching, refinement, pooling) written out,
  // since the calibrator keeps its pooled matches to itself.
  void poolCalibratorMatches() {
    QuietStdout quiet;
    auto surf = lc::SURF_CUDA::create(200, 4, 2, false, 0.01f, false);
    lumaweave::FastMatcher matcher(0.5f, 3, 4, 4);
    // Receives the pooled keypoints of both cameras, all at detect size.
    features.resize(2);
    for (int i = 0; i < 2; ++i) {
      features[i].img_idx = i;
      features[i].img_size = kDetectSize;
    }
    // Created once outside the loop and handed to every poolMatches call.
    std::set<std::pair<int, int>> taken;
    for (const auto& frames : pairs) {
      std::vector<lumaweave::ImageFeatures> f(2);
      for (int i = 0; i < 2; ++i) {
        cv::Mat und, small, grey;
        // The same undistort, resize and grey steps that BM_OpenCVSIFTBestOf2Nearest times.
        cv::remap(frames[i], und, und_x, und_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::resize(und, small, kDetectSize, 0, 0, cv::INTER_AREA);
        cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
        f[i].img_idx = i;
        f[i].img_size = kDetectSize;
        (*surf)(lc::GpuMat(grey), lc::GpuMat(facingHalf(i)), f[i].keypoints, f[i].descriptors);
      }
      lumaweave::MatchesInfo m;
      matcher.match(f, m);
      matcher.refine(f, m);
      // Each pair is matched and refined on its own, then merged into features and pooled.
      lumaweave::poolMatches(f, m, features, pooled, taken);
    }
    // A final refine runs over the merged matches of all pairs.
    matcher.refine(features, pooled);
    lumaweave::unclampPooledConfidence(pooled, kDetectSize);

    std::vector<lumaweave::MatchesInfo> table;
    lumaweave::pairMatches(features, pooled, table);
    cv_features.resize(2);
    for (int i = 0; i < 2; ++i) {
      cv_features[i].img_idx = i;
      cv_features[i].img_size = kDetectSize;
      // Only the index, size and keypoints are copied; descriptors stay empty.
      cv_features[i].keypoints = features[i].keypoints;
    }
    for (const lumaweave::MatchesInfo& m : table) {
      cv::detail::MatchesInfo c;
      c.src_img_idx = m.src_img_idx;
      c.dst_img_idx = m.dst_img_idx;
      c.matches = m.matches;
      c.inliers_mask = m.inliers_mask;
      c.num_inliers = m.num_inliers;
      // The clone gives the OpenCV copy its own homography data.
      c.H = m.H.clone();
      c.confidence = m.confidence;
      cv_pairwise.push_back(c);
    }
  }
};

Setup& setup() {
  // The function-local static is built on the first call, which each benchmark makes before its
  // timed loop.
  static Setup s;
  return s;
}

void BM_AddFrame(benchmark::State& state) {
  Setup& s = setup();
  QuietStdout quiet;
  // A fresh calibrator is prepared for the rig frame size before frames are added.
  lumaweave::LiveCalibrator calib{lumaweave::LiveCalibrator::Settings(s.settings)};
  calib.prepare(s.rig.setup().frame_size);
  for (auto _ : state)
    if (!calib.add_frame(s.pairs[0], "bench")) state.SkipWithError("add_frame refused the pair");
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenCVSIFTBestOf2Nearest(benchmark::State& state) {
  const Setup& s = setup();
  // Default SIFT settings, with the same facing-half masks and detection size as the calibrator
  // path.
  const cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
  cv::detail::BestOf2NearestMatcher matcher(false, 0.5f);
  const cv::Mat masks[2] = {facingHalf(0), facingHalf(1)};
  std::vector<cv::detail::ImageFeatures> f(2);
  cv::detail::MatchesInfo m;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      cv::Mat und, small, grey;
      cv::remap(s.pairs[0][i], und, s.und_x, s.und_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
      cv::resize(und, small, kDetectSize, 0, 0, cv::INTER_AREA);
      cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
      f[i].img_idx = i;
      f[i].img_size = kDetectSize;
      cv::Mat desc;
      sift->detectAndCompute(grey, masks[i], f[i].keypoints, desc);
      // OpenCV's ImageFeatures stores descriptors as a UMat.
      f[i].descriptors = desc.getUMat(cv::ACCESS_READ);
    }
    matcher(f[0], f[1], m);
    benchmark::DoNotOptimize(m.num_inliers);
  }
  // Inlier count from the last iteration's match.
  state.counters["inliers"] = m.num_inliers;
  state.SetItemsProcessed(state.iterations());
}

void BM_Estimate(benchmark::State& state) {
  Setup& s = setup();
  QuietStdout quiet;
  lumaweave::LiveCalibrator calib{lumaweave::LiveCalibrator::Settings(s.settings)};
  // All pairs are added before timing, so each estimate works on the same five pairs.
  for (int k = 0; k < kPairs; ++k)
    if (!calib.add_frame(s.pairs[k], "pair" + std::to_string(k))) state.SkipWithError("add_frame refused a pair");
  cv::Mat visual;
  for (auto _ : state)
    if (!calib.estimate(visual)) state.SkipWithError("estimate failed");
}

void BM_EstimateCameras(benchmark::State& state) {
  Setup& s = setup();
  lumaweave::HomographyBasedEstimator estimator(false);
  lumaweave::BundleAdjusterReproj adjuster;
  // Both adjusters get confidence threshold 1, keeping the comparison even.
  adjuster.setConfThresh(1);
  std::vector<cv::detail::CameraParams> cameras;
  QuietStdout quiet;
  for (auto _ : state)
    if (!lumaweave::estimateCameras(s.features, s.pooled, 5, estimator, &adjuster, true, cameras))
      state.SkipWithError("estimation failed");
  state.counters["inliers"] = s.pooled.num_inliers;
}

void BM_OpenCVEstimateCameras(benchmark::State& state) {
  const Setup& s = setup();
  cv::detail::HomographyBasedEstimator estimator(false);
  cv::detail::BundleAdjusterReproj adjuster;
  adjuster.setConfThresh(1);
  std::vector<cv::detail::CameraParams> cameras;
  for (auto _ : state) {
    if (!estimator(s.cv_features, s.cv_pairwise, cameras)) state.SkipWithError("estimation failed");
    // BundleAdjusterReproj works on CV_32F rotations, so the estimator's output is converted in
    // place before adjusting.
    for (auto& cam : cameras) cam.R.convertTo(cam.R, CV_32F);
    if (!adjuster(s.cv_features, s.cv_pairwise, cameras)) state.SkipWithError("adjustment failed");
    std::vector<cv::Mat> rmats;
    // Wave correction runs on clones, leaving cameras as the adjuster produced them.
    for (const auto& cam : cameras) rmats.push_back(cam.R.clone());
    cv::detail::waveCorrect(rmats, cv::detail::WAVE_CORRECT_HORIZ);
    benchmark::DoNotOptimize(rmats.data());
  }
  state.counters["inliers"] = s.pooled.num_inliers;
}

// Appended to each registration: wall-clock time reported in milliseconds.
#define LW_ARGS ->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_AddFrame) LW_ARGS;
BENCHMARK(BM_OpenCVSIFTBestOf2Nearest) LW_ARGS;
BENCHMARK(BM_Estimate) LW_ARGS;
BENCHMARK(BM_EstimateCameras) LW_ARGS;
BENCHMARK(BM_OpenCVEstimateCameras) LW_ARGS;

// Calls lwbench::compare for each pairing during static initialisation, before main runs. Both of
// our estimate benchmarks are paired with the same OpenCV benchmark. The bool only gives the comma
// expression a place to run.
const bool registered = (lwbench::compare("BM_AddFrame", "BM_OpenCVSIFTBestOf2Nearest"),
                         lwbench::compare("BM_Estimate", "BM_OpenCVEstimateCameras"),
                         lwbench::compare("BM_EstimateCameras", "BM_OpenCVEstimateCameras"), true);

}  // namespace

LW_BENCH_MAIN()
