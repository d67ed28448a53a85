// The accuracy study of the calibrator: rigs rendered from real photo sets,
// errors against the rig's truth, and OpenCV's own stitching pipeline on the
// same frames as the yardstick.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/camera.hpp>
#include <opencv2/stitching/detail/matchers.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include "calib/live_calibrator_fixture.hpp"
#include "calib/live_calibrator_internal.hpp"
#include "lumaweave/fast_estimators.hpp"
#include "rig_synth.hpp"

namespace lwaccuracy {

// One photo set laid out side by side, rendered as `count` frame pairs: each
// pair sees the set shifted by another part of its width, as a rig panning over
// a scene sees other structure in the overlap every time.
inline std::vector<std::vector<cv::Mat>> renderPanning(const lwrig::Rig& rig, const std::vector<std::string>& photos,
                                                       int count) {
  std::vector<cv::Mat> row;
  for (const std::string& name : photos) row.push_back(lwcalib::photo(name));
  cv::Mat set;
  cv::hconcat(row, set);
  std::vector<std::vector<cv::Mat>> pairs;
  for (int k = 0; k < count; ++k) {
    const int shift = set.cols * k / count;
    cv::Mat scene = set;
    if (shift > 0) cv::hconcat(set.colRange(shift, set.cols), set.colRange(0, shift), scene);
    std::vector<cv::Mat> frames;
    rig.render(scene, frames);
    pairs.push_back(frames);
  }
  return pairs;
}

// Errors of a calibration against the rig's truth: angle of the relative
// rotation R0^T R1 (degrees), and the worst focal length error (percent) after
// scaling the calibration from its image width to the frame width.
struct Errors {
  double rotation_deg = 0;
  double focal_percent = 0;
};

inline Errors calibrationErrors(const std::vector<cv::detail::CameraParams>& cameras, int calib_width,
                                const lwrig::Rig& rig) {
  Errors e;
  const auto& truth = rig.cameras();
  e.rotation_deg = lwcalib::relativeRotationError(cameras, truth);
  const double scale = double(rig.setup().frame_size.width) / calib_width;
  for (int i = 0; i < 2; ++i)
    e.focal_percent = std::max(e.focal_percent, 100 * std::abs(scale * cameras[i].focal / truth[i].focal - 1));
  return e;
}

// OpenCV's pipeline on the same frame pairs: cv::undistort with the camera
// info (K, D) and the new camera matrix of alpha 1 (what the calibrator's
// undistortion uses), INTER_AREA resize to the detection size, cv::SIFT
// through cv::detail::computeImageFeatures on the facing halves,
// BestOf2NearestMatcher per pair, then one pooled camera pair for
// HomographyBasedEstimator, the adjuster and horizontal waveCorrect.
//
// Why pooled: the rig is one camera pair, so every frame pair observes the same
// two poses. Handing OpenCV the 2N frames as one multi-image problem would make
// 2N cameras, with no matches between frames of different pairs (the scenes
// differ), i.e. N disconnected problems. Pooling the per-pair inliers into one
// pair is what the calibrator does too; OpenCV's matcher then gets the same
// second RANSAC pass (centred points, 3 px, refit on the inliers) over the
// pooled set. The pooled confidence keeps its unclamped value: OpenCV stores a
// confidence above 3 as 0 to reject identical images, which pooled inliers
// exceed by construction, and a zero would leave the adjuster without a pair.
// No whole-pixel deduplication: SIFT keypoints of different pairs do not share
// positions in a meaningful way, and OpenCV has no such step.
class Yardstick {
 public:
  struct Stats {
    int pooled_matches = 0;
    int pooled_inliers = 0;
  };

  Yardstick(const std::vector<std::vector<cv::Mat>>& pairs, const cv::Mat& K, const cv::Mat& D, cv::Size detect_size,
            float match_conf) {
    const cv::Size frame_size = pairs.at(0).at(0).size();
    const cv::Mat newK = cv::getOptimalNewCameraMatrix(K, D, frame_size, 1.0, cv::Size(), nullptr, false);
    std::vector<cv::Mat> masks(2);
    const int w = detect_size.width / 2;
    for (int i = 0; i < 2; ++i) {
      masks[i] = cv::Mat(detect_size, CV_8U, cv::Scalar(0));
      masks[i](cv::Rect((1 - i) * w, 0, w, detect_size.height)).setTo(255);
    }
    const cv::Ptr<cv::Feature2D> sift = cv::SIFT::create();
    cv::detail::BestOf2NearestMatcher matcher(false, match_conf);

    _features.resize(2);
    for (int i = 0; i < 2; ++i) {
      _features[i].img_idx = i;
      _features[i].img_size = detect_size;
    }
    std::vector<cv::Point2f> src, dst;
    for (const auto& frames : pairs) {
      std::vector<cv::Mat> small(2);
      for (int i = 0; i < 2; ++i) {
        cv::Mat undistorted;
        cv::undistort(frames[i], undistorted, K, D, newK);
        cv::resize(undistorted, small[i], detect_size, 0, 0, cv::INTER_AREA);
      }
      std::vector<cv::detail::ImageFeatures> features;
      cv::detail::computeImageFeatures(sift, small, features, masks);
      std::vector<cv::detail::MatchesInfo> pairwise;
      matcher(features, pairwise);
      const cv::detail::MatchesInfo& m01 = pairwise[1];  // image 0 -> image 1
      for (std::size_t k = 0; k < m01.matches.size(); ++k) {
        if (!m01.inliers_mask[k]) continue;
        const cv::DMatch& m = m01.matches[k];
        _features[0].keypoints.push_back(features[0].keypoints[m.queryIdx]);
        _features[1].keypoints.push_back(features[1].keypoints[m.trainIdx]);
        src.push_back(features[0].keypoints[m.queryIdx].pt);
        dst.push_back(features[1].keypoints[m.trainIdx].pt);
      }
    }
    matcher.collectGarbage();
    pool(src, dst, detect_size);
  }

  bool calibrate(const std::string& cost, std::vector<cv::detail::CameraParams>& cameras) const {
    cv::detail::HomographyBasedEstimator estimator(false);
    if (!estimator(_features, _pairwise, cameras)) return false;
    for (auto& cam : cameras) cam.R.convertTo(cam.R, CV_32F);
    cv::Ptr<cv::detail::BundleAdjusterBase> adjuster;
    if (cost == "reproj")
      adjuster = cv::makePtr<cv::detail::BundleAdjusterReproj>();
    else
      adjuster = cv::makePtr<cv::detail::BundleAdjusterRay>();
    adjuster->setConfThresh(1);
    cv::Mat_<uchar> mask = cv::Mat::zeros(3, 3, CV_8U);
    mask(0, 0) = mask(0, 1) = mask(0, 2) = mask(1, 1) = mask(1, 2) = 1;  // "xxxxx"
    adjuster->setRefinementMask(mask);
    if (!(*adjuster)(_features, _pairwise, cameras)) return false;
    std::vector<cv::Mat> rmats;
    for (const auto& cam : cameras) rmats.push_back(cam.R.clone());
    cv::detail::waveCorrect(rmats, cv::detail::WAVE_CORRECT_HORIZ);
    for (std::size_t i = 0; i < cameras.size(); ++i) cameras[i].R = rmats[i];
    return true;
  }

  const Stats& stats() const { return _stats; }

  // The library's estimation (estimator, adjuster, wave correction) on OpenCV's pooled matches.
  bool calibrateWithLibrary(const std::string& cost, std::vector<cv::detail::CameraParams>& cameras) const {
    std::vector<lumaweave::ImageFeatures> f(2);
    for (int i = 0; i < 2; ++i) {
      f[i].img_idx = i;
      f[i].img_size = _features[i].img_size;
      f[i].keypoints = _features[i].keypoints;
    }
    const cv::detail::MatchesInfo& c = _pairwise[1];
    lumaweave::MatchesInfo m;
    m.src_img_idx = 0;
    m.dst_img_idx = 1;
    m.matches = c.matches;
    m.inliers_mask = c.inliers_mask;
    m.num_inliers = c.num_inliers;
    m.H = c.H.clone();
    m.confidence = c.confidence;
    lumaweave::HomographyBasedEstimator estimator(false);
    std::shared_ptr<lumaweave::BundleAdjusterBase> adjuster;
    if (cost == "reproj")
      adjuster = std::make_shared<lumaweave::BundleAdjusterReproj>();
    else
      adjuster = std::make_shared<lumaweave::BundleAdjusterRay>();
    adjuster->setConfThresh(1);
    return lumaweave::estimateCameras(f, m, 5, estimator, adjuster.get(), true, cameras);
  }

 private:
  // BestOf2NearestMatcher's homography step over the pooled matches, and the
  // four-entry table its operator() would build for two images.
  void pool(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, cv::Size size) {
    cv::detail::MatchesInfo m;
    m.src_img_idx = 0;
    m.dst_img_idx = 1;
    const cv::Point2f centre(0.5f * size.width, 0.5f * size.height);
    std::vector<cv::Point2f> s, d;
    for (std::size_t k = 0; k < src.size(); ++k) {
      m.matches.emplace_back(int(k), int(k), 0.f);
      s.push_back(src[k] - centre);
      d.push_back(dst[k] - centre);
    }
    _stats.pooled_matches = int(m.matches.size());
    if (s.size() >= 4) m.H = cv::findHomography(s, d, m.inliers_mask, cv::RANSAC);
    std::vector<cv::Point2f> si, di;
    for (std::size_t k = 0; k < m.inliers_mask.size(); ++k)
      if (m.inliers_mask[k]) {
        si.push_back(s[k]);
        di.push_back(d[k]);
      }
    m.num_inliers = int(si.size());
    _stats.pooled_inliers = m.num_inliers;
    m.confidence = m.num_inliers / (8 + 0.3 * m.matches.size());
    if (si.size() >= 4) m.H = cv::findHomography(si, di, cv::RANSAC);
    if (m.H.empty()) m.confidence = 0;

    _pairwise.assign(4, cv::detail::MatchesInfo());
    for (int i = 0; i < 2; ++i) _pairwise[3 * i].src_img_idx = _pairwise[3 * i].dst_img_idx = i;
    _pairwise[1] = m;
    cv::detail::MatchesInfo& back = _pairwise[2];
    back = m;
    back.src_img_idx = 1;
    back.dst_img_idx = 0;
    if (!m.H.empty()) back.H = m.H.inv();
    for (cv::DMatch& dm : back.matches) std::swap(dm.queryIdx, dm.trainIdx);
  }

  std::vector<cv::detail::ImageFeatures> _features;
  std::vector<cv::detail::MatchesInfo> _pairwise;
  Stats _stats;
};

}  // namespace lwaccuracy
