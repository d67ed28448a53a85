// Sub-pixel refinement of a pair's inlier matches by image alignment.
//
// SURF keypoints are where box-filter Hessian responses peak, at scales of two
// pixels and more. Between two cameras that see the overlap from directions
// 25-40 degrees apart, the peak of the same structure lands up to a pixel or two
// away from the true correspondence in one in five matches, and the camera
// estimation (focal length against rotation, principal points against
// rotation) amplifies such errors into tenths of a degree. Aligning the image
// around each match directly removes them: the camera-0 patch around the
// keypoint is compared with camera 1 sampled through the local shape of the
// pair's homography, and the camera-1 position moves until the two agree
// (Gauss-Newton on the translation, gain and offset normalised).
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "calib/live_calibrator_internal.hpp"

namespace lumaweave {

namespace {

constexpr int kRadius = 7;                 // 15 x 15 patch, a few times the finest SURF scale
constexpr int kMaxIterations = 20;
constexpr double kMaxMove = 2.5;           // pixels: further is another structure, not a correction
constexpr double kConverged = 0.005;       // pixels
constexpr double kMinCorrelation = 0.9;    // the aligned patches must look alike
constexpr double kMinEigenRatio = 0.05;    // an edge fixes one direction only

// Bilinear sample of a CV_32F image; outside reads as the nearest border pixel.
float sample(const cv::Mat& img, double x, double y) {
  x = std::min(std::max(x, 0.0), double(img.cols - 1));
  y = std::min(std::max(y, 0.0), double(img.rows - 1));
  const int x0 = std::min(int(x), img.cols - 2 < 0 ? 0 : img.cols - 2);
  const int y0 = std::min(int(y), img.rows - 2 < 0 ? 0 : img.rows - 2);
  const int x1 = std::min(x0 + 1, img.cols - 1), y1 = std::min(y0 + 1, img.rows - 1);
  const double ax = x - x0, ay = y - y0;
  const float* r0 = img.ptr<float>(y0);
  const float* r1 = img.ptr<float>(y1);
  return float((1 - ay) * ((1 - ax) * r0[x0] + ax * r0[x1]) + ay * ((1 - ax) * r1[x0] + ax * r1[x1]));
}

struct Images {
  cv::Mat i0, i1, gx, gy;  // CV_32F: camera 0, camera 1 and camera 1's gradients
};

// The camera-1 position of the structure at p0, starting from p1; false when
// the alignment does not settle on a clear, similar-looking match.
bool align(const Images& im, const cv::Matx22d& A, const cv::Point2d& p0, cv::Point2d& p1) {
  constexpr int n = 2 * kRadius + 1;
  double t[n * n], w[n * n], wx[n * n], wy[n * n];
  double mt = 0;
  for (int v = -kRadius, k = 0; v <= kRadius; ++v)
    for (int u = -kRadius; u <= kRadius; ++u, ++k) mt += t[k] = sample(im.i0, p0.x + u, p0.y + v);
  mt /= n * n;
  double tt = 0;
  for (double& x : t) {
    x -= mt;
    tt += x * x;
  }
  if (!(tt > 0)) return false;

  cv::Point2d p = p1;
  for (int it = 0; it < kMaxIterations; ++it) {
    double mw = 0;
    for (int v = -kRadius, k = 0; v <= kRadius; ++v)
      for (int u = -kRadius; u <= kRadius; ++u, ++k) {
        const double x = p.x + A(0, 0) * u + A(0, 1) * v, y = p.y + A(1, 0) * u + A(1, 1) * v;
        mw += w[k] = sample(im.i1, x, y);
        wx[k] = sample(im.gx, x, y);
        wy[k] = sample(im.gy, x, y);
      }
    mw /= n * n;
    double ww = 0, tw = 0;
    for (int k = 0; k < n * n; ++k) {
      w[k] -= mw;
      ww += w[k] * w[k];
      tw += t[k] * w[k];
    }
    if (!(ww > 0)) return false;
    const double gain = std::sqrt(tt / ww);
    double a11 = 0, a12 = 0, a22 = 0, b1 = 0, b2 = 0;
    for (int k = 0; k < n * n; ++k) {
      const double e = t[k] - gain * w[k];
      a11 += wx[k] * wx[k];
      a12 += wx[k] * wy[k];
      a22 += wy[k] * wy[k];
      b1 += wx[k] * e;
      b2 += wy[k] * e;
    }
    const double det = a11 * a22 - a12 * a12, half_trace = 0.5 * (a11 + a22);
    const double root = std::sqrt(std::max(0.0, half_trace * half_trace - det));
    if (!(det > 0) || half_trace - root < kMinEigenRatio * (half_trace + root)) return false;
    const cv::Point2d step((a22 * b1 - a12 * b2) / (gain * det), (a11 * b2 - a12 * b1) / (gain * det));
    p += step;
    if (!(cv::norm(p - p1) <= kMaxMove)) return false;
    if (cv::norm(step) < kConverged) {
      if (!(tw / std::sqrt(tt * ww) >= kMinCorrelation)) return false;
      p1 = p;
      return true;
    }
  }
  return false;
}

}  // namespace

int refineMatchPositions(const cv::Mat& grey0, const cv::Mat& grey1, std::vector<ImageFeatures>& features,
                         MatchesInfo& matches_info, int min_inliers) {
  CV_Assert(features.size() == 2);
  CV_Assert(grey0.type() == CV_8UC1 && grey1.type() == CV_8UC1);
  CV_Assert(grey0.size() == features[0].img_size && grey1.size() == features[1].img_size);
  const cv::Mat& H = matches_info.H;
  if (H.empty() || H.rows != 3 || H.cols != 3 || H.type() != CV_64F) return 0;
  std::vector<uchar>& mask = matches_info.inliers_mask;
  if (mask.size() != matches_info.matches.size()) return 0;
  std::vector<cv::KeyPoint>& kp0 = features[0].keypoints;
  std::vector<cv::KeyPoint>& kp1 = features[1].keypoints;

  // A camera-1 keypoint that two inliers share cannot move for both.
  std::vector<int> uses(kp1.size(), 0);
  for (std::size_t k = 0; k < mask.size(); ++k)
    if (mask[k]) {
      const cv::DMatch& m = matches_info.matches[k];
      CV_Assert(m.queryIdx >= 0 && std::size_t(m.queryIdx) < kp0.size());
      CV_Assert(m.trainIdx >= 0 && std::size_t(m.trainIdx) < kp1.size());
      ++uses[std::size_t(m.trainIdx)];
    }

  Images im;
  grey0.convertTo(im.i0, CV_32F);
  grey1.convertTo(im.i1, CV_32F);
  cv::Sobel(im.i1, im.gx, CV_32F, 1, 0, 3, 1.0 / 8);
  cv::Sobel(im.i1, im.gy, CV_32F, 0, 1, 3, 1.0 / 8);

  // The matcher's homography works on coordinates centred on each image.
  const cv::Matx33d Hm(H.ptr<double>());
  const cv::Point2d c0(0.5 * grey0.cols, 0.5 * grey0.rows), c1(0.5 * grey1.cols, 0.5 * grey1.rows);
  auto map = [&](const cv::Point2d& p) {
    const cv::Vec3d q = Hm * cv::Vec3d(p.x - c0.x, p.y - c0.y, 1.0);
    return cv::Point2d(q[0] / q[2] + c1.x, q[1] / q[2] + c1.y);
  };

  std::vector<cv::Point2f> refined(mask.size());
  std::vector<uchar> moved(mask.size(), 0);
  int kept = 0;
  for (std::size_t k = 0; k < mask.size(); ++k) {
    if (!mask[k]) continue;
    const cv::DMatch& m = matches_info.matches[k];
    if (uses[std::size_t(m.trainIdx)] != 1) continue;
    const cv::Point2d p0(kp0[std::size_t(m.queryIdx)].pt);
    const cv::Point2d a = map(p0), ax = map(p0 + cv::Point2d(1, 0)) - a, ay = map(p0 + cv::Point2d(0, 1)) - a;
    if (!(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(ax.x) && std::isfinite(ax.y) &&
          std::isfinite(ay.x) && std::isfinite(ay.y)))
      continue;
    const cv::Matx22d A(ax.x, ay.x, ax.y, ay.y);
    cv::Point2d p1(kp1[std::size_t(m.trainIdx)].pt);
    if (!(std::isfinite(p1.x) && std::isfinite(p1.y))) continue;
    if (!align(im, A, p0, p1)) continue;
    refined[k] = cv::Point2f(p1);
    moved[k] = 1;
    ++kept;
  }
  // Too few alignments settle (little texture): the pair keeps its keypoints as found.
  if (kept < min_inliers) return 0;
  for (std::size_t k = 0; k < mask.size(); ++k) {
    if (!mask[k]) continue;
    if (moved[k])
      kp1[std::size_t(matches_info.matches[k].trainIdx)].pt = refined[k];
    else
      mask[k] = 0;
  }
  matches_info.num_inliers = kept;
  return kept;
}

}  // namespace lumaweave
