// Construction of the calibrator's stages, and estimation of the calibration
// from the pooled matches of all collected pairs.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/features2d.hpp>

#include "calib/live_calibrator_internal.hpp"
#include "logging/log.hpp"
#include "lumaweave/fast_estimators.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/logging.hpp"

namespace lumaweave {

// Sets up the detector, matcher, homography estimator and optional bundle adjuster from the
// settings. The rig is fixed at two cameras, and every size stays 0x0 until prepare runs on the
// first frame.
LiveCalibrator::LiveCalibrator(const Settings& settings)
    : _num_cameras(2),
      _settings(settings),
      _input_size(0, 0),
      _detect_size(0, 0),
      _output_size(0, 0),
      _calib_size(0, 0) {
  setup_console_logging("WARNING");

  LW_OUT << "Initialing features finder: SURF" << std::endl;
  // Only the Hessian threshold comes from the settings; the other SURF arguments are fixed here.
  _finder = cuda::SURF_CUDA::create(_settings.hessian_threshold, 4, 2, false, 0.01f, false);

  LW_OUT << "Initialing features matcher with match_conf: " << _settings.match_conf << std::endl;
  // The matcher's confidence and RANSAC threshold come from the settings; refine later uses the
  // same matcher on the pooled matches in estimate.
  _matcher = cv::makePtr<FastMatcher>(_settings.match_conf, _settings.ransac_threshold, 4, 4);

  LW_OUT << "Initialing homography based transform esitmator" << std::endl;
  _estimator = std::make_shared<HomographyBasedEstimator>(false);

  LW_OUT << "Initialing bundle adjustment: " << _settings.ba_cost_func << std::endl;
  // Only "reproj" and "ray" create an adjuster. Any other string leaves _adjuster null, so
  // estimateCameras skips bundle adjustment and no mask is set.
  if (_settings.ba_cost_func == "reproj")
    _adjuster = std::make_shared<BundleAdjusterReproj>();
  else if (_settings.ba_cost_func == "ray")
    _adjuster = std::make_shared<BundleAdjusterRay>();
  if (_adjuster) {
    LW_OUT << "Bundle adjustment conf_thresh: " << _settings.ba_conf_thresh << std::endl;
    _adjuster->setConfThresh(_settings.ba_conf_thresh);
    LW_OUT << "Bundle adjustment mask: " << _settings.ba_refine_mask << std::endl;
    cv::Mat mask = cv::Mat::zeros(3, 3, CV_8U);
    const std::string& m = _settings.ba_refine_mask;
    // Character k of ba_refine_mask marks matrix entry (row, col) at[k].y, at[k].x, because
    // cv::Point is (x, y). For example, "xx_x_" sets (0,0), (0,1) and (1,1). Characters past the
    // fifth are ignored, missing ones count as unset, and only 'x' sets an entry.
    const cv::Point at[5] = {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}};  // (x, y): (0,0) (0,1) (0,2) (1,1) (1,2)
    for (std::size_t k = 0; k < 5 && k < m.size(); ++k)
      if (m[k] == 'x') mask.at<uchar>(at[k]) = 1;
    _adjuster->setRefinementMask(mask);
  }
}

LiveCalibrator::~LiveCalibrator() = default;

// Pools the matches of every stored pair into one pair, re-fits them, draws them and estimates the
// cameras. A false return before install_calibration leaves the current calibration alone.
// visual_matches is written only once the refined inliers pass the threshold.
bool LiveCalibrator::estimate(cv::Mat& visual_matches) {
  LW_OUT << "prepare matches for estimation..." << std::endl;
  // The pooled feature sets take the detection size and camera index that poolMatches checks
  // against each frame's features.
  std::vector<ImageFeatures> all_features(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    all_features[i].img_idx = i;
    all_features[i].img_size = _detect_size;
  }
  MatchesInfo all_matches_info;
  // The set is shared across all frames, so the order in which _frames is iterated decides which
  // duplicate is kept.
  std::set<std::pair<int, int>> all_matches_set;
  for (const auto& entry : _frames) {
    LW_OUT << "Append matches..." << std::endl;
    matches_fusion(entry.second.features, entry.second.matches_info, all_features, all_matches_info, all_matches_set);
  }
  LW_OUT << "All matches: " << all_matches_info.matches.size() << std::endl;

  LW_OUT << "Refine all matches..." << std::endl;
  // Re-runs the matcher's fit over every pooled match. This replaces the inlier mask and
  // num_inliers that the check below reads.
  _matcher->refine(all_features, all_matches_info);
  LW_OUT << "All refined matches: " << all_matches_info.num_inliers << std::endl;
  // The second test refuses an empty pool even when min_matches is zero or negative.
  if (all_matches_info.num_inliers < _settings.min_matches || all_matches_info.num_inliers <= 0) {
    LW_OUT << "Too less refined matches for estimation!" << std::endl;
    return false;
  }
  // Needs the H and num_inliers written by refine. It must run before estimation, because
  // estimateCameras compares this confidence with the adjuster threshold.
  unclampPooledConfidence(all_matches_info, _detect_size);

  // Two detection-sized images side by side. DRAW_OVER_OUTIMG needs the output allocated at this
  // size, and the black dummy images carry only the geometry, so only lines and points show.
  visual_matches = cv::Mat(_detect_size.height, 2 * _detect_size.width, CV_8UC3, cv::Scalar::all(0));
  const std::vector<cv::Mat> dummy_images(_num_cameras, cv::Mat(_detect_size, CV_8UC3, cv::Scalar::all(0)));
  // drawMatches takes a char mask, so the uchar inlier mask is copied over and only the inliers
  // are drawn.
  const std::vector<char> mask(all_matches_info.inliers_mask.begin(), all_matches_info.inliers_mask.end());
  cv::drawMatches(dummy_images[0], all_features[0].keypoints, dummy_images[1], all_features[1].keypoints,
                  all_matches_info.matches, visual_matches, cv::Scalar(0, 128, 128), cv::Scalar::all(-1), mask,
                  cv::DrawMatchesFlags::DRAW_OVER_OUTIMG | cv::DrawMatchesFlags::NOT_DRAW_SINGLE_POINTS);

  std::vector<cv::detail::CameraParams> cameras;
  if (!estimate_transform(all_features, all_matches_info, cameras)) {
    LW_OUT << "Failed estimate transform" << std::endl;
    return false;
  }
  // A geometry that cannot be built (say an unknown warp type) leaves the
  // previous calibration.
  return install_calibration(cameras, _detect_size);
}

bool LiveCalibrator::estimate_transform(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info,
                                        std::vector<cv::detail::CameraParams>& cameras) {
  return estimateCameras(features, matches_info, _settings.min_matches, *_estimator, _adjuster.get(),
                         _settings.do_wave_correct, cameras);
}

namespace {

void printCameras(const char* title, const std::vector<cv::detail::CameraParams>& cameras) {
  for (std::size_t i = 0; i < cameras.size(); ++i)
    LW_OUT << title << " camera transform #" << i << ":\nK:\n"
              << cameras[i].K() << "\nR:\n"
              << cameras[i].R << std::endl;
}

}  // namespace

// The checks run in order: feature sets present, enough matches, exactly two sets. Then come
// pairwise expansion, estimation, optional adjustment and optional wave correction. Any failure
// returns false with cameras untouched.
bool estimateCameras(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info, int min_matches,
                     Estimator& estimator, BundleAdjusterBase* adjuster, bool wave_correct,
                     std::vector<cv::detail::CameraParams>& cameras) {
  if (features.empty()) {
    LW_OUT << "No detection available for estimation!" << std::endl;
    return false;
  }
  // This counts every pooled match, inlier or not, against min_matches.
  if (int(matches_info.matches.size()) < min_matches) {
    LW_OUT << "Too less matches for estimation!" << std::endl;
    return false;
  }
  // Checked here rather than left to pairMatches, whose check ends the process.
  if (features.size() != 2) {
    LW_OUT << "Unsupported number of feature sets for estimation: " << features.size() << std::endl;
    return false;
  }
  LW_OUT << "pairwise matches..." << std::endl;
  std::vector<MatchesInfo> pairwise_matches;
  // The estimator and adjuster take the pairwise list that pairMatches fills from the single pair;
  // an empty list ends estimation here.
  pairMatches(features, matches_info, pairwise_matches);
  if (pairwise_matches.empty()) {
    LW_OUT << "No pairwise matches for estimation" << std::endl;
    return false;
  }

  LW_OUT << "estimate cameras transform..." << std::endl;
  std::vector<cv::detail::CameraParams> estimated;
  if (!estimator(features, pairwise_matches, estimated)) {
    LW_OUT << "Failed to estimate camera params!" << std::endl;
    return false;
  }
  // Throws a cv::Exception instead of returning false when the estimator gives other than two
  // cameras.
  LW_CALIB_ASSERT(estimated.size() == 2, "cameras.size() == _num_cameras");
  // Converted in place, so the adjuster, wave correction and the stored result all see float
  // rotations.
  for (auto& cam : estimated) cam.R.convertTo(cam.R, CV_32F);
  printCameras("Initial", estimated);

  if (adjuster) {
    // Without a pair above the threshold the adjuster has no residual to
    // minimise.
    if (!(matches_info.confidence > adjuster->confThresh())) {
      LW_OUT << "Matches confidence " << matches_info.confidence << " does not exceed the bundle adjustment "
                << "threshold " << adjuster->confThresh() << std::endl;
      LW_OUT << "Failed to adjust camera params!" << std::endl;
      return false;
    }
    LW_OUT << "Adjust cameras transform..." << std::endl;
    if (!(*adjuster)(features, pairwise_matches, estimated)) {
      LW_OUT << "Failed to adjust camera params!" << std::endl;
      return false;
    }
    printCameras("Adjusted", estimated);
  }

  if (wave_correct) {
    LW_OUT << "wave correction..." << std::endl;
    std::vector<cv::Mat> rmats;
    // waveCorrect works on clones, and estimated takes the corrected rotations only once it
    // returns.
    for (const auto& cam : estimated) rmats.push_back(cam.R.clone());
    waveCorrect(rmats, WAVE_CORRECT_HORIZ);
    for (std::size_t i = 0; i < estimated.size(); ++i) estimated[i].R = rmats[i];
    printCameras("Corrected", estimated);
  }
  cameras.swap(estimated);
  return true;
}

// Maps the four corners of an image centred at the origin through H. Example for 640x480: the
// diagonal is 800, so the limit is 8 px, and the identity H leaves every corner in place, giving
// true.
bool nearIdentity(const cv::Mat& H, const cv::Size& image_size) {
  CV_Assert(H.rows == 3 && H.cols == 3 && H.type() == CV_64F);
  const double hw = 0.5 * image_size.width, hh = 0.5 * image_size.height;
  const double limit = 0.01 * std::hypot(double(image_size.width), double(image_size.height));
  const double corners[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
  for (const auto& c : corners) {
    const cv::Vec3d p = cv::Matx33d(H) * cv::Vec3d(c[0], c[1], 1.0);
    // A corner sent to infinity (w near zero or NaN) means the homography is not near the
    // identity.
    if (!(std::abs(p[2]) > 1e-12)) return false;
    // The negated form makes a NaN distance count as too far.
    if (!(std::hypot(p[0] / p[2] - c[0], p[1] / p[2] - c[1]) <= limit)) return false;
  }
  return true;
}

// Without a homography or inliers, the confidence stays as the matcher set it.
void unclampPooledConfidence(MatchesInfo& pooled, const cv::Size& image_size) {
  if (pooled.H.empty() || pooled.num_inliers <= 0) return;
  // Example: 600 inliers of 620 matches give 600 / (8 + 186) = 3.09, which is kept. 300 of 320
  // give 2.88, which is at most 3 and left as the matcher set it.
  const double raw = pooled.num_inliers / (8 + 0.3 * pooled.matches.size());
  if (raw <= 3 || nearIdentity(pooled.H, image_size)) return;
  pooled.confidence = raw;
  LW_OUT << "Pooled matches confidence: " << raw << std::endl;
}

}  // namespace lumaweave
