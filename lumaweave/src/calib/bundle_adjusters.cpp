// Bundle adjusters over rotations: reprojection error and ray distance.
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "calib/numeric_jacobian.hpp"
#include "lumaweave/fast_estimators.hpp"

namespace lumaweave {

namespace {

// Rotation vector (float, as Rodrigues gives it for a float matrix) of the nearest rotation to R.
cv::Mat rotationVector(const cv::Mat& R) {
  // U·Vᵀ is the orthogonal matrix nearest to R. For a 3x3 matrix, negating it flips the sign of
  // the determinant, which turns a reflection into a proper rotation, as Rodrigues requires.
  cv::SVD svd;
  svd(R, cv::SVD::FULL_UV);
  cv::Mat R_ortho = svd.u * svd.vt;
  if (cv::determinant(R_ortho) < 0) R_ortho *= -1;
  cv::Mat rvec;
  cv::Rodrigues(R_ortho, rvec);
  // Rodrigues keeps the depth of its input, so this holds only for a float R; the callers read the
  // vector with at<float>.
  CV_Assert(rvec.type() == CV_32F);
  return rvec;
}

cv::Mat_<double> rotationFromParams(const double* rvec3) {
  // This header wraps the three doubles without copying them, so Rodrigues returns a 3x3 double
  // rotation.
  cv::Mat rvec(3, 1, CV_64F, const_cast<double*>(rvec3));
  cv::Mat R;
  cv::Rodrigues(rvec, R);
  return R;
}

cv::Mat rotationAsFloat(const double* rvec3) {
  cv::Mat R;
  rotationFromParams(rvec3).convertTo(R, CV_32F);
  return R;
}

}  // namespace

// ---- Reprojection -----------------------------------------------------------------------------

BundleAdjusterReproj::BundleAdjusterReproj() : BundleAdjusterBase(7, 2) {}

void BundleAdjusterReproj::setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) {
  cam_params_.create(num_images_ * 7, 1, CV_64F);
  for (int i = 0; i < num_images_; ++i) {
    const cv::detail::CameraParams& camera = cameras[std::size_t(i)];
    // Seven parameters per camera: focal, ppx, ppy, aspect, then the three rotation-vector
    // components.
    double* p = cam_params_.ptr<double>(i * 7);
    p[0] = camera.focal;
    p[1] = camera.ppx;
    p[2] = camera.ppy;
    p[3] = camera.aspect;
    const cv::Mat rvec = rotationVector(camera.R);
    for (int k = 0; k < 3; ++k) p[4 + k] = rvec.at<float>(k, 0);
  }
}

void BundleAdjusterReproj::obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const {
  for (int i = 0; i < num_images_; ++i) {
    cv::detail::CameraParams& camera = cameras[std::size_t(i)];
    const double* p = cam_params_.ptr<double>(i * 7);
    camera.focal = p[0];
    camera.ppx = p[1];
    camera.ppy = p[2];
    camera.aspect = p[3];
    camera.R = rotationAsFloat(p + 4);
  }
}

void BundleAdjusterReproj::calcError(cv::Mat& err) {
  err.create(total_num_matches_ * 2, 1, CV_64F);
  int match_idx = 0;
  for (const auto& edge : edges_) {
    const int i = edge.first, j = edge.second;
    const double* p1 = cam_params_.ptr<double>(i * 7);
    const double* p2 = cam_params_.ptr<double>(j * 7);

    cv::Mat_<double> K1 = cv::Mat::eye(3, 3, CV_64F);
    K1(0, 0) = p1[0];
    K1(0, 2) = p1[1];
    // The y focal is focal × aspect; for example, focal 1000 and aspect 0.9 give 900.
    K1(1, 1) = p1[0] * p1[3];
    K1(1, 2) = p1[2];
    cv::Mat_<double> K2 = cv::Mat::eye(3, 3, CV_64F);
    K2(0, 0) = p2[0];
    K2(0, 2) = p2[1];
    K2(1, 1) = p2[0] * p2[3];
    K2(1, 2) = p2[2];
    const cv::Mat_<double> R1 = rotationFromParams(p1 + 4);
    const cv::Mat_<double> R2 = rotationFromParams(p2 + 4);
    // H takes pixels of image i back through K1, rotates them by R1, then by R2⁻¹, and projects
    // them with K2 into image j.
    const cv::Mat_<double> H = K2 * R2.inv() * R1 * K1.inv();

    const ImageFeatures& features1 = features_[i];
    const ImageFeatures& features2 = features_[j];
    const MatchesInfo& matches_info = pairwise_matches_[i * num_images_ + j];
    for (std::size_t k = 0; k < matches_info.matches.size(); ++k) {
      if (!matches_info.inliers_mask[k]) continue;
      const cv::DMatch& m = matches_info.matches[k];
      const cv::Point2f pt1 = features1.keypoints[std::size_t(m.queryIdx)].pt;
      const cv::Point2f pt2 = features2.keypoints[std::size_t(m.trainIdx)].pt;
      const double x = H(0, 0) * pt1.x + H(0, 1) * pt1.y + H(0, 2);
      const double y = H(1, 0) * pt1.x + H(1, 1) * pt1.y + H(1, 2);
      const double z = H(2, 0) * pt1.x + H(2, 1) * pt1.y + H(2, 2);
      // The residual is the matched pixel minus the projected point after the perspective divide
      // by z.
      err.at<double>(2 * match_idx, 0) = pt2.x - x / z;
      err.at<double>(2 * match_idx + 1, 0) = pt2.y - y / z;
      ++match_idx;
    }
  }
}

void BundleAdjusterReproj::calcJacobian(cv::Mat& jac) {
  jac.create(total_num_matches_ * 2, num_images_ * 7, CV_64F);
  // Zeroing matters because columns of intrinsics disabled in the mask are skipped below; they
  // stay zero, so the solver cannot move those parameters.
  jac.setTo(cv::Scalar::all(0));
  const double step = 1e-4;
  auto error = [this](cv::Mat& e) { calcError(e); };
  // Intrinsics in parameter order (focal, ppx, ppy, aspect), each with the mask entry enabling it.
  const uchar enabled[4] = {refinement_mask_.at<uchar>(0, 0), refinement_mask_.at<uchar>(0, 2),
                            refinement_mask_.at<uchar>(1, 2), refinement_mask_.at<uchar>(1, 1)};
  for (int i = 0; i < num_images_; ++i) {
    for (int k = 0; k < 4; ++k) {
      if (!enabled[k]) continue;
      const int idx = i * 7 + k;
      calibdetail::numericColumn(error, cam_params_, idx, step, err1_, err2_, jac.col(idx));
    }
    // The three rotation columns are filled for every camera regardless of the mask.
    for (int k = 4; k < 7; ++k)
      calibdetail::numericColumn(error, cam_params_, i * 7 + k, step, err1_, err2_, jac.col(i * 7 + k));
  }
}

// ---- Ray distance -----------------------------------------------------------------------------

BundleAdjusterRay::BundleAdjusterRay() : BundleAdjusterBase(4, 3) {}

void BundleAdjusterRay::setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) {
  cam_params_.create(num_images_ * 4, 1, CV_64F);
  for (int i = 0; i < num_images_; ++i) {
    const cv::detail::CameraParams& camera = cameras[std::size_t(i)];
    // Four parameters per camera: focal, then the rotation vector.
    double* p = cam_params_.ptr<double>(i * 4);
    p[0] = camera.focal;
    const cv::Mat rvec = rotationVector(camera.R);
    for (int k = 0; k < 3; ++k) p[1 + k] = rvec.at<float>(k, 0);
  }
}

void BundleAdjusterRay::obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const {
  for (int i = 0; i < num_images_; ++i) {
    const double* p = cam_params_.ptr<double>(i * 4);
    cameras[std::size_t(i)].focal = p[0];
    cameras[std::size_t(i)].R = rotationAsFloat(p + 1);
  }
}

void BundleAdjusterRay::calcError(cv::Mat& err) {
  err.create(total_num_matches_ * 3, 1, CV_64F);
  int match_idx = 0;
  for (const auto& edge : edges_) {
    const int i = edge.first, j = edge.second;
    const double* p1 = cam_params_.ptr<double>(i * 4);
    const double* p2 = cam_params_.ptr<double>(j * 4);
    const ImageFeatures& features1 = features_[i];
    const ImageFeatures& features2 = features_[j];

    // Aspect 1 and the image centre as principal point: the ray cost ignores the cameras' own.
    cv::Mat_<double> K1 = cv::Mat::eye(3, 3, CV_64F);
    K1(0, 0) = p1[0];
    K1(0, 2) = features1.img_size.width * 0.5;
    K1(1, 1) = p1[0];
    K1(1, 2) = features1.img_size.height * 0.5;
    cv::Mat_<double> K2 = cv::Mat::eye(3, 3, CV_64F);
    K2(0, 0) = p2[0];
    K2(0, 2) = features2.img_size.width * 0.5;
    K2(1, 1) = p2[0];
    K2(1, 2) = features2.img_size.height * 0.5;
    // H1 and H2 turn pixels into directions in the shared rotated frame.
    const cv::Mat_<double> H1 = rotationFromParams(p1 + 1) * K1.inv();
    const cv::Mat_<double> H2 = rotationFromParams(p2 + 1) * K2.inv();
    // This scales unit-vector differences to roughly pixel size at the geometric-mean focal; for
    // example, focals 800 and 1250 give 1000.
    const double mult = std::sqrt(p1[0] * p2[0]);

    const MatchesInfo& matches_info = pairwise_matches_[i * num_images_ + j];
    for (std::size_t k = 0; k < matches_info.matches.size(); ++k) {
      if (!matches_info.inliers_mask[k]) continue;
      const cv::DMatch& m = matches_info.matches[k];
      const cv::Point2f pt1 = features1.keypoints[std::size_t(m.queryIdx)].pt;
      double x1 = H1(0, 0) * pt1.x + H1(0, 1) * pt1.y + H1(0, 2);
      double y1 = H1(1, 0) * pt1.x + H1(1, 1) * pt1.y + H1(1, 2);
      double z1 = H1(2, 0) * pt1.x + H1(2, 1) * pt1.y + H1(2, 2);
      // Normalising to unit length makes only the ray directions count, not their depth.
      const double len1 = std::sqrt(x1 * x1 + y1 * y1 + z1 * z1);
      x1 /= len1;
      y1 /= len1;
      z1 /= len1;
      const cv::Point2f pt2 = features2.keypoints[std::size_t(m.trainIdx)].pt;
      double x2 = H2(0, 0) * pt2.x + H2(0, 1) * pt2.y + H2(0, 2);
      double y2 = H2(1, 0) * pt2.x + H2(1, 1) * pt2.y + H2(1, 2);
      double z2 = H2(2, 0) * pt2.x + H2(2, 1) * pt2.y + H2(2, 2);
      const double len2 = std::sqrt(x2 * x2 + y2 * y2 + z2 * z2);
      x2 /= len2;
      y2 /= len2;
      z2 /= len2;
      // Three rows per inlier, matching the three errors per measurement passed to the base
      // constructor.
      err.at<double>(3 * match_idx, 0) = mult * (x1 - x2);
      err.at<double>(3 * match_idx + 1, 0) = mult * (y1 - y2);
      err.at<double>(3 * match_idx + 2, 0) = mult * (z1 - z2);
      ++match_idx;
    }
  }
}

void BundleAdjusterRay::calcJacobian(cv::Mat& jac) {
  jac.create(total_num_matches_ * 3, num_images_ * 4, CV_64F);
  // This step is ten times the step the other adjusters use.
  const double step = 1e-3;
  auto error = [this](cv::Mat& e) { calcError(e); };
  for (int i = 0; i < num_images_; ++i)
    for (int k = 0; k < 4; ++k)
      calibdetail::numericColumn(error, cam_params_, i * 4 + k, step, err1_, err2_, jac.col(i * 4 + k));
}

}  // namespace lumaweave
