// Views of a real photo with known rotations, the panoramas rendered straight from it, and a
// way to run the detailed stitcher with a flag list while keeping what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "lumaweave/detailed_stitcher.hpp"
#include "pano_views.hpp"
#include "support/scene.hpp"

namespace lwtest {

// Outcome of one stitch: whether Stitch succeeded, the panorama, the text captured from stdout and
// stderr during the call, and its wall time in seconds.
struct PanoRun {
  bool ok = false;
  cv::Mat panorama;
  std::string out, err;
  double seconds = 0;
};


inline lumaweave::DetailedStitcher::Settings panoSettings(std::vector<std::string> flags) {
  // Settings refuses an empty list, so an empty list is replaced by try_cuda off.
  if (flags.empty()) flags = {"--try_cuda", "no"};
  flags.insert(flags.begin(), "pano");
  std::vector<char*> argv;
  for (std::string& a : flags) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return lumaweave::DetailedStitcher::Settings(int(flags.size()), argv.data());
}

// Capture begins after the stitcher is built, so only output from Stitch lands in out and err.
// seconds comes from OpenCV's tick counter.
inline PanoRun runPano(const lumaweave::DetailedStitcher::Settings& settings, const std::vector<cv::Mat>& images) {
  PanoRun r;
  lumaweave::DetailedStitcher stitcher(settings);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int64 t = cv::getTickCount();
  r.ok = stitcher.Stitch(images, r.panorama, 7);
  r.seconds = double(cv::getTickCount() - t) / cv::getTickFrequency();
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

inline const lwrig::PanoViews& panoViews() {
  // Built from the scene image on first use and shared by all later calls.
  static const lwrig::PanoViews views(sceneImage());
  return views;
}

inline const lwrig::ScanViews& scanSet() {
  static const lwrig::ScanViews scans = lwrig::scanViews(sceneImage());
  return scans;
}

// Renders the reference panorama and its coverage mask for one warp at the setup's focal length,
// once per warp name. A failed render is cached as well, so it is reported only once. The returned
// Mats share pixels with the cache.
inline void panoTruth(const std::string& warp, cv::Mat& truth, cv::Mat& covered) {
  static std::map<std::string, std::pair<cv::Mat, cv::Mat>> cache;
  auto it = cache.find(warp);
  if (it == cache.end()) {
    std::pair<cv::Mat, cv::Mat> t;
    const lwrig::PanoViews& v = panoViews();
    if (!v.truth(warp, float(v.setup().focal), t.first, t.second)) ADD_FAILURE() << "no truth for " << warp;
    it = cache.emplace(warp, t).first;
  }
  truth = it->second.first;
  covered = it->second.second;
}

}  // namespace lwtest
