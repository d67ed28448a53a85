/*
 * Renders pinhole views of one photo and the panorama those views should stitch into, then scores
 * a stitched result against it. The constructor stretches the photo into a texture where each axis
 * is an angle at `f` pixels per radian (longitude across, latitude down). For each yaw it maps
 * every view pixel's ray into that texture. It keeps the texture, the rotations and the setup,
 * which truth() reads later. truth() renders the reference panorama through the stitcher's own
 * warper. scanViews and scorePanorama stand apart: the first crops a flat page, the second
 * registers a stitched image onto a truth by an affine SIFT fit.
 */
#include "pano_views.hpp"

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/warpers.hpp>

#include "offline/detailed_stitcher_stages.hpp"
#include "rig_synth.hpp"

namespace lwrig {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rotation about the vertical (y) axis, built by Rodrigues from an axis-angle vector whose length
// is the yaw in radians.
cv::Matx33d yawRotation(double yaw_deg) {
  cv::Matx33d R;
  cv::Rodrigues(cv::Vec3d(0, yaw_deg * kPi / 180, 0), R);
  return R;
}

}  // namespace

PanoViews::PanoViews(const cv::Mat& photo, const PanoViewSetup& setup) : _setup(setup) {
  const cv::Size vs = setup.view_size;
  const double f = setup.focal;
  double max_yaw = 0;
  for (double y : setup.yaws_deg) max_yaw = std::max(max_yaw, std::abs(y));
  // Angular extent of all views plus a margin; one texture pixel per view pixel at the centre.
  const double half_w = max_yaw * kPi / 180 + std::atan(vs.width / 2.0 / f) + 0.05;
  const double half_h = std::atan(vs.height / 2.0 / f) + 0.05;
  _tex_scale = f;
  // With the default setup (focal 420, yaws up to 37.5°, 480x360 views), half_w = 0.654 + 0.519 +
  // 0.05 ≈ 1.224 rad and half_h ≈ 0.455 rad, giving a 1027x382 texture.
  cv::resize(photo, _texture, cv::Size(int(2 * half_w * f), int(2 * half_h * f)), 0, 0, cv::INTER_AREA);

  const cv::Matx33d Kinv = cv::Matx33d(f, 0, vs.width / 2.0, 0, f, vs.height / 2.0, 0, 0, 1).inv();
  for (double yaw : setup.yaws_deg) {
    const cv::Matx33d R = yawRotation(yaw);
    _R.push_back(R);
    const cv::Matx33d RK = R * Kinv;
    cv::Mat xmap(vs, CV_32F), ymap(vs, CV_32F);
    for (int y = 0; y < vs.height; ++y)
      for (int x = 0; x < vs.width; ++x) {
        const cv::Vec3d r = RK * cv::Vec3d(x, y, 1);
        // The world ray's longitude atan2(x, z) and latitude atan2(y, horizontal length) become
        // texture pixels, measured from the texture centre at f pixels per radian.
        xmap.at<float>(y, x) = float(_texture.cols / 2.0 + f * std::atan2(r[0], r[2]));
        ymap.at<float>(y, x) = float(_texture.rows / 2.0 + f * std::atan2(r[1], std::hypot(r[0], r[2])));
      }
    cv::Mat view;
    // Reflection fills any ray that lands just past the texture, so views have no black border.
    cv::remap(_texture, view, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    _views.push_back(view);
  }
}

bool PanoViews::truth(const std::string& warp_type, float scale, cv::Mat& panorama, cv::Mat& covered) const {
  // The panorama stitcher's own surfaces, so truth and result use the same projection.
  cv::Ptr<cv::WarperCreator> creator = lumaweave::offline::createWarperCreator(warp_type);
  if (!creator) return false;
  cv::Ptr<cv::detail::RotationWarper> warper = creator->create(scale);
  const cv::Size vs = _setup.view_size;
  const double f = _setup.focal;
  const cv::Matx33f K(float(f), 0, float(vs.width / 2.0), 0, float(f), float(vs.height / 2.0), 0, 0, 1);
  cv::Rect roi;
  for (size_t i = 0; i < _R.size(); ++i) {
    const cv::Rect r = warper->warpRoi(vs, cv::Mat(K), cv::Mat(cv::Matx33f(_R[i])));
    // The panorama rectangle is the union of every view's footprint under this warper.
    roi = i == 0 ? r : (roi | r);
  }
  // Rejects an empty union and one above 40 million pixels.
  if (roi.area() <= 0 || roi.area() > 40'000'000) return false;
  // A virtual plane camera (R = I) wide enough for every ray of the views: the warper's own
  // backward maps take each panorama pixel to a pixel of it, that is to a world ray.
  const cv::Matx33d Kd(f, 0, vs.width / 2.0, 0, f, vs.height / 2.0, 0, 0, 1);
  const cv::Matx33d Kinv = Kd.inv();
  double max_x = 0, max_y = 0;
  auto extend = [&](const cv::Matx33d& R, double x, double y) {
    const cv::Vec3d r = R * Kinv * cv::Vec3d(x, y, 1);
    max_x = std::max(max_x, std::abs(r[0] / r[2]));
    max_y = std::max(max_y, std::abs(r[1] / r[2]));
  };
  // Tracing every border pixel of every view onto the z = 1 plane of an unrotated camera gives the
  // largest |x/z| and |y/z|; the extra 16 pixels leave slack around them.
  for (const cv::Matx33d& R : _R) {
    for (int x = 0; x <= vs.width; ++x) extend(R, x, 0), extend(R, x, vs.height);
    for (int y = 0; y <= vs.height; ++y) extend(R, 0, y), extend(R, vs.width, y);
  }
  const cv::Size vsize(int(2 * max_x * f) + 16, int(2 * max_y * f) + 16);
  const cv::Matx33f Kv(float(f), 0, vsize.width / 2.f, 0, float(f), vsize.height / 2.f, 0, 0, 1);
  cv::Mat vx, vy;
  const cv::Rect vroi = warper->buildMaps(vsize, cv::Mat(Kv), cv::Mat::eye(3, 3, CV_32F), vx, vy);
  // The virtual camera's warped rectangle must contain the whole union, otherwise some panorama
  // pixels would have no ray.
  if ((vroi & roi) != roi) return false;
  // Moves the union rectangle into the coordinates of the virtual camera's maps.
  const cv::Rect in(roi.tl() - vroi.tl(), roi.size());
  const cv::Mat sx = vx(in), sy = vy(in);
  cv::Mat xmap(roi.size(), CV_32F), ymap(roi.size(), CV_32F);
  covered = cv::Mat::zeros(roi.size(), CV_8U);
  for (int y = 0; y < roi.height; ++y)
    for (int x = 0; x < roi.width; ++x) {
      // Turns the virtual camera pixel back into a ray with z = 1.
      const cv::Vec3d r((sx.at<float>(y, x) - vsize.width / 2.0) / f, (sy.at<float>(y, x) - vsize.height / 2.0) / f, 1);
      xmap.at<float>(y, x) = float(_texture.cols / 2.0 + f * std::atan2(r[0], r[2]));
      ymap.at<float>(y, x) = float(_texture.rows / 2.0 + f * std::atan2(r[1], std::hypot(r[0], r[2])));
      for (const cv::Matx33d& R : _R) {
        // Rotates the ray into view i's frame and projects it; a ray behind that camera (z ≤ 0)
        // cannot be seen by it.
        const cv::Vec3d c = Kd * (R.t() * r);
        if (c[2] <= 0) continue;
        const double u = c[0] / c[2], v = c[1] / c[2];
        if (u >= 0 && v >= 0 && u <= vs.width - 1 && v <= vs.height - 1) {
          covered.at<uchar>(y, x) = 255;
          break;
        }
      }
    }
  // Unlike the views, this render leaves pixels outside the texture black.
  cv::remap(_texture, panorama, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  return true;
}

ScanViews scanViews(const cv::Mat& photo, cv::Size view_size) {
  ScanViews s;
  const cv::Size page(int(view_size.width * 2.2), int(view_size.height * 1.25));
  cv::resize(photo, s.truth, page, 0, 0, cv::INTER_AREA);
  s.covered = cv::Mat::zeros(page, CV_8U);
  // Four crops spread evenly so the last ends at the page's right edge. For 400x300 the page is
  // 880x375, the step is 160, and the crops start at x = 0, 160, 320, 480 with y = 0, 75, 37, 75.
  const int step = (page.width - view_size.width) / 3;
  const int dy[4] = {0, page.height - view_size.height, page.height / 10, page.height - view_size.height};
  for (int i = 0; i < 4; ++i) {
    const cv::Rect r(cv::Point(i * step, dy[i]), view_size);
    s.views.push_back(s.truth(r).clone());
    s.covered(r).setTo(255);
  }
  return s;
}

PanoScore scorePanorama(const cv::Mat& stitched, const cv::Mat& truth, const cv::Mat& covered) {
  PanoScore score;
  if (stitched.empty() || truth.empty()) return score;
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(1500);
  std::vector<cv::KeyPoint> ks, kt;
  cv::Mat ds, dt;
  sift->detectAndCompute(stitched, cv::noArray(), ks, ds);
  // Truth keypoints are taken only inside the covered mask.
  sift->detectAndCompute(truth, covered, kt, dt);
  if (ks.size() < 10 || kt.size() < 10) return score;
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_L2).knnMatch(ds, dt, knn, 2);
  std::vector<cv::Point2f> ps, pt;
  for (const auto& m : knn)
    if (m.size() == 2 && m[0].distance < 0.7f * m[1].distance) {
      ps.push_back(ks[m[0].queryIdx].pt);
      pt.push_back(kt[m[0].trainIdx].pt);
    }
  if (ps.size() < 10) return score;
  std::vector<uchar> inl;
  // RANSAC with a 2-pixel inlier threshold, 4000 iterations, 0.999 confidence and 20 refinement
  // iterations.
  const cv::Mat A = cv::estimateAffine2D(ps, pt, inl, cv::RANSAC, 2.0, 4000, 0.999, 20);
  if (A.empty()) return score;
  double sq = 0;
  const cv::Matx23d a(A);
  for (size_t i = 0; i < ps.size(); ++i) {
    if (!inl[i]) continue;
    const cv::Vec3d p(ps[i].x, ps[i].y, 1);
    const cv::Vec2d q = a * p;
    sq += std::pow(q[0] - pt[i].x, 2) + std::pow(q[1] - pt[i].y, 2);
    ++score.inliers;
  }
  score.registered = score.inliers >= 10;
  score.point_error = score.inliers ? std::sqrt(sq / score.inliers) : 0;

  cv::Mat moved;
  cv::warpAffine(stitched, moved, A, truth.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  // Compare away from the edge of the covered area, where resampling blurs either image.
  cv::Mat inner;
  // A 9x9 erosion drops a 4-pixel band at the edge of the covered area.
  cv::erode(covered, inner, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
  score.psnr = psnr(moved, truth, inner);
  cv::Mat grey;
  cv::cvtColor(moved, grey, cv::COLOR_BGR2GRAY);
  const int area = cv::countNonZero(inner);
  // A hole is a pixel that is exactly black in grey. An empty comparison area counts as all holes
  // (1.0).
  score.holes = area ? double(cv::countNonZero((grey == 0) & inner)) / area : 1.0;
  return score;
}

}  // namespace lwrig
