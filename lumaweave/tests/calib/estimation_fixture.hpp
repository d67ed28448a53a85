// A real matched camera pair for the estimator, bundle adjuster and wave correction suites, in
// the library's records and in OpenCV's cv::detail records (the yardstick).
//
// Both frames are rendered from a real photograph (leuvenA) by a pinhole rig with a known focal
// length and relative rotation; SIFT keypoints matched with a ratio test give the matches, which
// FastMatcher::refine turns into the pair record the calibrator would have.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include "lumaweave/fast_estimators.hpp"
#include "rig_synth.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

namespace calibtest {

struct EstimationPair {
  lwrig::RigSetup setup;
  std::vector<cv::detail::CameraParams> truth;  // the rig's cameras
  std::vector<lumaweave::ImageFeatures> features;
  lumaweave::MatchesInfo pair;  // refined matches, image 0 -> image 1

  EstimationPair() {
    setup.frame_size = cv::Size(800, 450);
    setup.distorted = false;
    setup.yaw_deg = 15;
    const lwrig::Rig rig(setup);
    truth = rig.cameras();
    std::vector<cv::Mat> frames;
    rig.render(lwtest::sceneImage(), frames);

    auto sift = cv::SIFT::create(1200);
    cv::Mat desc[2];
    features.resize(2);
    for (int i = 0; i < 2; ++i) {
      cv::Mat gray;
      cv::cvtColor(frames[std::size_t(i)], gray, cv::COLOR_BGR2GRAY);
      features[std::size_t(i)].img_idx = i;
      features[std::size_t(i)].img_size = gray.size();
      sift->detectAndCompute(gray, cv::noArray(), features[std::size_t(i)].keypoints, desc[i]);
    }
    std::vector<std::vector<cv::DMatch>> knn;
    cv::BFMatcher(cv::NORM_L2).knnMatch(desc[0], desc[1], knn, 2);
    for (const auto& c : knn)
      if (c.size() == 2 && c[0].distance <= 0.8f * c[1].distance) pair.matches.push_back(c[0]);
    lumaweave::FastMatcher(0.3f, 3.f, 4, 4).refine(features, pair);
  }
};

// Built once: SIFT on two frames is the slow part of these suites.
inline const EstimationPair& estimationPair() {
  static const EstimationPair p;
  return p;
}

inline std::vector<cv::detail::ImageFeatures> toDetail(const std::vector<lumaweave::ImageFeatures>& features) {
  std::vector<cv::detail::ImageFeatures> out(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    out[i].img_idx = features[i].img_idx;
    out[i].img_size = features[i].img_size;
    out[i].keypoints = features[i].keypoints;
  }
  return out;
}

inline cv::detail::MatchesInfo toDetail(const lumaweave::MatchesInfo& m) {
  cv::detail::MatchesInfo out;
  out.src_img_idx = m.src_img_idx;
  out.dst_img_idx = m.dst_img_idx;
  out.matches = m.matches;
  out.inliers_mask = m.inliers_mask;
  out.num_inliers = m.num_inliers;
  out.H = m.H.clone();
  out.confidence = m.confidence;
  return out;
}

// The pairwise table as OpenCV's pairwise matcher lays it out for two images: the pair, its
// reverse (inverse homography, swapped indices), and default records on the diagonal.
inline std::vector<cv::detail::MatchesInfo> detailTable(const lumaweave::MatchesInfo& pair) {
  std::vector<cv::detail::MatchesInfo> table(4);
  table[1] = toDetail(pair);
  table[1].src_img_idx = 0;
  table[1].dst_img_idx = 1;
  table[2] = toDetail(pair);
  table[2].src_img_idx = 1;
  table[2].dst_img_idx = 0;
  if (!pair.H.empty()) table[2].H = pair.H.inv();
  for (cv::DMatch& m : table[2].matches) std::swap(m.queryIdx, m.trainIdx);
  return table;
}

inline std::vector<lumaweave::MatchesInfo> ourTable(const EstimationPair& p) {
  std::vector<lumaweave::MatchesInfo> table;
  lumaweave::pairMatches(p.features, p.pair, table);
  return table;
}

inline cv::Mat asDouble(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  return d;
}

inline void toFloatRotations(std::vector<cv::detail::CameraParams>& cameras) {
  for (auto& c : cameras) {
    cv::Mat R;
    c.R.convertTo(R, CV_32F);
    c.R = R;
  }
}

// Rotations agree within tol relative to their norm (sqrt(3) for a rotation).
inline double rotationDiff(const cv::Mat& a, const cv::Mat& b) {
  return cv::norm(asDouble(a), asDouble(b), cv::NORM_INF) / std::max(cv::norm(asDouble(b)), 1e-12);
}

inline double relDiff(double a, double b) { return std::abs(a - b) / std::max(std::abs(b), 1e-12); }

// Focal, principal point, aspect and rotation of every camera within tol (relative).
inline void expectSameCameras(const std::vector<cv::detail::CameraParams>& got,
                              const std::vector<cv::detail::CameraParams>& want, double tol,
                              const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::cout << "  " << what << " camera " << i << ": focal " << got[i].focal << " (OpenCV " << want[i].focal
              << "), pp (" << got[i].ppx << ", " << got[i].ppy << ") (OpenCV (" << want[i].ppx << ", " << want[i].ppy
              << ")), rotation rel. diff " << rotationDiff(got[i].R, want[i].R) << std::endl;
    EXPECT_LE(relDiff(got[i].focal, want[i].focal), tol) << what << " camera " << i;
    EXPECT_LE(relDiff(got[i].ppx, want[i].ppx), tol) << what << " camera " << i;
    EXPECT_LE(relDiff(got[i].ppy, want[i].ppy), tol) << what << " camera " << i;
    EXPECT_LE(relDiff(got[i].aspect, want[i].aspect), tol) << what << " camera " << i;
    EXPECT_EQ(got[i].R.type(), want[i].R.type()) << what << " camera " << i;
    EXPECT_LE(rotationDiff(got[i].R, want[i].R), tol) << what << " camera " << i;
  }
}

}  // namespace calibtest
