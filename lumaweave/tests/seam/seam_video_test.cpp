// Seams on real video: two cameras of a rig cut from vtest.avi (people walking through the
// overlap), 100 frames. Figures printed for the record; the assertions are the claims they back:
// the followed seam avoids people better than a straight cut, moves less than a seam solved
// afresh every frame, and costs (under OpenCV's colour cost) within 5 percent of OpenCV's CPU
// graph-cut seam on the same frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>
#include <opencv2/videoio.hpp>

#include "lumaweave/gpu_seam_finder.hpp"
#include "support/scene.hpp"

using cv::detail::CudaGraphCutSeamFinder;
using lumaweave::cuda::GpuMat;

namespace {

constexpr int kFrames = 100, kW = 230, kShift = 150;  // camera views 230 wide, overlap 80 columns
constexpr int kOverlapX0 = kShift, kOverlapX1 = kW;

struct Clip {
  std::vector<cv::Mat> frames, fg;  // half-size frames and their foreground (0/255)
  int rows = 0;
};

const Clip& clip() {
  static const Clip c = [] {
    Clip c;
    cv::VideoCapture video(lwtest::dataPath("vtest.avi"));
    cv::Mat f, half;
    while (int(c.frames.size()) < kFrames && video.read(f)) {
      cv::resize(f, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
      c.frames.push_back(half.clone());
    }
    c.rows = c.frames.empty() ? 0 : c.frames[0].rows - 2;
    // Background: the per-pixel median of every 4th frame; foreground: a clear difference to it.
    std::vector<cv::Mat> samples;
    for (std::size_t i = 0; i < c.frames.size(); i += 4) samples.push_back(c.frames[i]);
    cv::Mat bg(c.frames[0].size(), CV_8UC3);
    std::vector<uchar> v(samples.size());
    for (int y = 0; y < bg.rows; ++y)
      for (int x = 0; x < bg.cols; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          for (std::size_t k = 0; k < samples.size(); ++k) v[k] = samples[k].at<cv::Vec3b>(y, x)[ch];
          std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
          bg.at<cv::Vec3b>(y, x)[ch] = v[v.size() / 2];
        }
    for (const cv::Mat& fr : c.frames) {
      cv::Mat d, m;
      cv::absdiff(fr, bg, d);
      cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
      cv::threshold(d, m, 25, 255, cv::THRESH_BINARY);
      cv::morphologyEx(m, m, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
      cv::dilate(m, m, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
      c.fg.push_back(m);
    }
    return c;
  }();
  return c;
}

// Camera 0 sees columns [0, kW) of a frame, camera 1 columns [kShift, kShift + kW), two rows
// lower and brighter (a little parallax and exposure).
void cameras(int i, cv::Mat& cam0, cv::Mat& cam1, cv::Mat& fg0, cv::Mat& fg1) {
  const Clip& c = clip();
  cam0 = c.frames[i](cv::Rect(0, 0, kW, c.rows)).clone();
  c.frames[i](cv::Rect(kShift, 2, kW, c.rows)).convertTo(cam1, -1, 1.1, 3);
  fg0 = c.fg[i](cv::Rect(0, 0, kW, c.rows)).clone();
  fg1 = c.fg[i](cv::Rect(kShift, 2, kW, c.rows)).clone();
}

// Seam column per panorama row: where camera 0's mask ends inside the overlap (-1: none).
std::vector<int> seamColumns(const cv::Mat& mask0) {
  std::vector<int> cols(std::size_t(mask0.rows), -1);
  for (int y = 0; y < mask0.rows; ++y)
    for (int x = kOverlapX0; x < kOverlapX1 - 1; ++x)
      if (mask0.at<uchar>(y, x) && !mask0.at<uchar>(y, x + 1)) cols[std::size_t(y)] = x + 1;
  return cols;
}

// Seam pixels (camera 0 kept, its right or lower neighbour given to camera 1) and how many of
// them lie on foreground of the frame (panorama = frame coordinates for camera 0).
void seamOnForeground(const cv::Mat& mask0, const cv::Mat& fg, long& seam, long& onFg) {
  for (int y = 0; y < mask0.rows; ++y)
    for (int x = kOverlapX0; x < kOverlapX1; ++x) {
      if (!mask0.at<uchar>(y, x)) continue;
      const bool right = x + 1 < kOverlapX1 && !mask0.at<uchar>(y, x + 1);
      const bool below = y + 1 < mask0.rows && !mask0.at<uchar>(y + 1, x);
      if (!right && !below) continue;
      ++seam;
      if (fg.at<uchar>(y, x)) ++onFg;
    }
}

double movement(const std::vector<int>& a, const std::vector<int>& b) {
  double sum = 0;
  int n = 0;
  for (std::size_t y = 0; y < a.size(); ++y)
    if (a[y] >= 0 && b[y] >= 0) sum += std::abs(a[y] - b[y]), ++n;
  return n ? sum / n : 0.0;
}

// OpenCV's COST_COLOR cost of the cut that mask0 makes over the overlap.
double colourCost(const cv::Mat& cam0, const cv::Mat& cam1, const cv::Mat& mask0) {
  auto d = [&](int y, int x) {
    const cv::Vec3f a = cam0.at<cv::Vec3b>(y, x), b = cam1.at<cv::Vec3b>(y, x - kShift);
    const cv::Vec3f e = a - b;
    return double(e.dot(e));
  };
  double cost = 0;
  for (int y = 0; y < mask0.rows; ++y)
    for (int x = kOverlapX0; x < kOverlapX1; ++x) {
      const bool s = mask0.at<uchar>(y, x) != 0;
      if (x + 1 < kOverlapX1 && s != (mask0.at<uchar>(y, x + 1) != 0)) cost += d(y, x) + d(y, x + 1) + 1;
      if (y + 1 < mask0.rows && s != (mask0.at<uchar>(y + 1, x) != 0)) cost += d(y, x) + d(y + 1, x) + 1;
    }
  return cost;
}

cv::Mat down(const GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

}  // namespace

TEST(SeamVideo, FollowedSeamOnVtest) {
  const Clip& c = clip();
  ASSERT_EQ(int(c.frames.size()), kFrames);
  const std::vector<cv::Point> corners = {cv::Point(0, 0), cv::Point(kShift, 2)};
  auto makeFinder = [&](bool follow) {
    CudaGraphCutSeamFinder f(10, 0, 100000, follow, 9, 23, 10000, 4.f, 10);
    std::vector<GpuMat> masks = {GpuMat(c.rows, kW, CV_8U, cv::Scalar::all(255)),
                                 GpuMat(c.rows, kW, CV_8U, cv::Scalar::all(255))};
    f.setMasks(corners, masks);
    return f;
  };
  CudaGraphCutSeamFinder follow = makeFinder(true), fresh = makeFinder(false);
  long seamF = 0, fgF = 0, seamS = 0, fgS = 0;
  double moveF = 0, moveFresh = 0;
  std::vector<int> prevF, prevFresh;
  std::vector<GpuMat> rf(2), rs(2);
  double passes = 0, rebuilds = 0, levels = 0;  // of the followed solves, what a frame costs the device
  for (int i = 0; i < kFrames; ++i) {
    cv::Mat cam0, cam1, fg0, fg1;
    cameras(i, cam0, cam1, fg0, fg1);
    const std::vector<GpuMat> images = {GpuMat(cam0), GpuMat(cam1)}, fg = {GpuMat(fg0), GpuMat(fg1)};
    follow.findNextFrame(images, fg, rf);
    fresh.findNextFrame(images, fg, rs);
    const auto& solve = follow.graph(0, 1).lastSolve();
    passes += solve.passes, rebuilds += solve.globalRelabels, levels += solve.bfsLevels;
    const cv::Mat m0 = down(rf[0]), s0 = down(rs[0]);
    cv::Mat straight = cv::Mat::zeros(c.rows, kW, CV_8U);
    straight.colRange(0, (kOverlapX0 + kOverlapX1) / 2).setTo(255);
    seamOnForeground(m0, c.fg[i], seamF, fgF);
    seamOnForeground(straight, c.fg[i], seamS, fgS);
    const std::vector<int> colsF = seamColumns(m0), colsFresh = seamColumns(s0);
    if (i > 0) moveF += movement(colsF, prevF), moveFresh += movement(colsFresh, prevFresh);
    prevF = colsF;
    prevFresh = colsFresh;
  }
  const double shareF = double(fgF) / std::max(1L, seamF), shareS = double(fgS) / std::max(1L, seamS);
  moveF /= kFrames - 1;
  moveFresh /= kFrames - 1;
  std::printf("vtest %d frames, overlap %dx%d: seam on foreground %.2f%% (straight cut %.2f%%); "
              "movement %.2f columns/row (afresh every frame %.2f)\n",
              kFrames, kOverlapX1 - kOverlapX0, c.rows, 100 * shareF, 100 * shareS, moveF, moveFresh);
  std::printf("followed solves on a %dx%d window, per frame: %.1f passes, %.1f height rebuilds, %.1f labelling "
              "levels\n",
              follow.graph(0, 1).width, follow.graph(0, 1).height, passes / kFrames, rebuilds / kFrames, levels / kFrames);
  RecordProperty("seam_on_foreground_percent", cv::format("%.2f", 100 * shareF));
  RecordProperty("straight_on_foreground_percent", cv::format("%.2f", 100 * shareS));
  RecordProperty("movement_followed", cv::format("%.2f", moveF));
  RecordProperty("movement_afresh", cv::format("%.2f", moveFresh));
  EXPECT_LT(shareF, shareS);
  EXPECT_LT(moveF, moveFresh);
}

TEST(SeamVideo, CostAgainstOpenCVGraphCut) {
  const Clip& c = clip();
  ASSERT_EQ(int(c.frames.size()), kFrames);
  const std::vector<cv::Point> corners = {cv::Point(0, 0), cv::Point(kShift, 2)};
  for (int i : {0, 50, 99}) {
    cv::Mat cam0, cam1, fg0, fg1;
    cameras(i, cam0, cam1, fg0, fg1);
    // Ours: a first solve (whole overlap free, no foreground).
    CudaGraphCutSeamFinder ours(10, 0, 100000, true, 9, 23, 10000, 4.f, 10);
    std::vector<GpuMat> masks = {GpuMat(c.rows, kW, CV_8U, cv::Scalar::all(255)),
                                 GpuMat(c.rows, kW, CV_8U, cv::Scalar::all(255))},
                        result(2);
    ours.setMasks(corners, masks);
    ours.findNextFrame({GpuMat(cam0), GpuMat(cam1)}, {GpuMat(fg0), GpuMat(fg1)}, result);
    // OpenCV's CPU graph cut on the same two images.
    std::vector<cv::UMat> src(2), cvmasks(2);
    cam0.convertTo(src[0], CV_32F);
    cam1.convertTo(src[1], CV_32F);
    for (auto& m : cvmasks) m = cv::UMat(c.rows, kW, CV_8U, cv::Scalar::all(255));
    cv::detail::GraphCutSeamFinder(cv::detail::GraphCutSeamFinderBase::COST_COLOR).find(src, corners, cvmasks);
    // Costs over the overlap rows both cameras see (rows 2.. of the panorama).
    const cv::Mat oursMask = down(result[0]), cvMask = cvmasks[0].getMat(cv::ACCESS_READ);
    const cv::Rect rows(0, 2, kW, c.rows - 2);
    const cv::Mat cam0r = cam0(rows), cam1r = cam1(cv::Rect(0, 0, kW, c.rows - 2));
    const double costOurs = colourCost(cam0r, cam1r, oursMask(rows)), costCv = colourCost(cam0r, cam1r, cvMask(rows));
    std::printf("frame %d: seam cost %.0f, OpenCV GraphCutSeamFinder %.0f (ratio %.4f)\n", i, costOurs, costCv,
                costOurs / costCv);
    RecordProperty(cv::format("cost_ratio_frame_%d", i), cv::format("%.4f", costOurs / costCv));
    EXPECT_LE(costOurs, 1.05 * costCv) << "frame " << i;
  }
}
