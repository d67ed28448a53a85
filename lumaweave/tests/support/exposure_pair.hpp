// Two overlapping camera views cut from one real photo, the second exposed differently, warped
// onto a cylinder as a stitcher warps them (images bilinear with reflected borders, masks
// nearest). Header only, so the benchmarks use the same material as the tests.
#pragma once

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>
#include <vector>

namespace lwtest {

struct ExposurePair {
  std::vector<cv::Point> corners;
  std::vector<cv::UMat> images;  // CV_8UC3
  std::vector<cv::UMat> masks;   // CV_8UC1, 255 inside

  ExposurePair clone() const {
    ExposurePair c;
    c.corners = corners;
    for (const cv::UMat& m : images) c.images.push_back(m.clone());
    for (const cv::UMat& m : masks) c.masks.push_back(m.clone());
    return c;
  }
};

// photo: a real image at least view.width + shift wide and view.height + |dy| high. View 0 is its
// left part, view 1 starts `shift` columns further right and has every channel multiplied by
// `gain` (saturated). dy moves both views down the photo (another frame of the same rig).
inline ExposurePair exposurePair(const cv::Mat& photo, cv::Size view, int shift, cv::Scalar gain, int dy = 0) {
  const float focal = float(view.width);
  const float ppx = float(view.width + shift) / 2.f, ppy = float(view.height) / 2.f;
  cv::detail::CylindricalWarper warper(focal);
  const cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  ExposurePair pair;
  for (int k = 0; k < 2; ++k) {
    cv::Mat img = photo(cv::Rect(k * shift, dy, view.width, view.height)).clone();
    if (k == 1) cv::multiply(img, gain, img);
    // Both cameras share the photo's centre, so their overlaps land on each other.
    const cv::Mat K = (cv::Mat_<float>(3, 3) << focal, 0, ppx - float(k * shift), 0, focal, ppy, 0, 0, 1);
    cv::Mat warped, mask;
    const cv::Point corner = warper.warp(img, K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT, warped);
    warper.warp(cv::Mat(img.size(), CV_8UC1, cv::Scalar(255)), K, R, cv::INTER_NEAREST, cv::BORDER_CONSTANT, mask);
    pair.corners.push_back(corner);
    pair.images.push_back(warped.getUMat(cv::ACCESS_READ).clone());
    pair.masks.push_back(mask.getUMat(cv::ACCESS_READ).clone());
  }
  return pair;
}

// The pair downscaled as a live caller feeds it: images by area, masks nearest, corners scaled.
inline ExposurePair scaled(const ExposurePair& p, double scale) {
  ExposurePair s;
  for (std::size_t k = 0; k < p.images.size(); ++k) {
    s.corners.push_back(cv::Point(int(std::lround(p.corners[k].x * scale)), int(std::lround(p.corners[k].y * scale))));
    cv::UMat img, mask;
    cv::resize(p.images[k], img, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::resize(p.masks[k], mask, img.size(), 0, 0, cv::INTER_NEAREST);
    s.images.push_back(img);
    s.masks.push_back(mask);
  }
  return s;
}

// Mean absolute difference of the two images over the pixels valid in both (all channels).
inline double overlapMeanAbsDiff(const ExposurePair& p) {
  const cv::Rect r0(p.corners[0], p.images[0].size()), r1(p.corners[1], p.images[1].size());
  const cv::Rect roi = r0 & r1;
  if (roi.empty()) return 0;
  const cv::Rect a(roi.tl() - p.corners[0], roi.size()), b(roi.tl() - p.corners[1], roi.size());
  cv::Mat both, diff;
  cv::bitwise_and(p.masks[0](a), p.masks[1](b), both);
  cv::absdiff(p.images[0](a), p.images[1](b), diff);
  const int n = cv::countNonZero(both == 255);
  if (n == 0) return 0;
  diff.setTo(cv::Scalar::all(0), both != 255);
  const cv::Scalar s = cv::sum(diff);
  return (s[0] + s[1] + s[2]) / (3.0 * n);
}

}  // namespace lwtest
