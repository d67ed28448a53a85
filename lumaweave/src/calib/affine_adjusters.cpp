// Bundle adjusters over affine transforms: full affine and similarity (affine partial).
#include <opencv2/imgproc.hpp>

#include "calib/numeric_jacobian.hpp"
#include "lumaweave/fast_estimators.hpp"

namespace lumaweave {

namespace {

// Residuals p2 - H * p1 (affine part of H) over the inlier matches of pair i -> j.
void affineResiduals(const ImageFeatures& features1, const ImageFeatures& features2, const MatchesInfo& matches_info,
                     const cv::Mat_<double>& H, cv::Mat& err, int& match_idx) {
  // Writes two rows per inlier, starting at match_idx, which the caller carries across pairs. err
  // therefore needs two rows for every inlier over all edges.
  for (std::size_t k = 0; k < matches_info.matches.size(); ++k) {
    if (!matches_info.inliers_mask[k]) continue;
    const cv::DMatch& m = matches_info.matches[k];
    const cv::Point2f p1 = features1.keypoints[std::size_t(m.queryIdx)].pt;
    const cv::Point2f p2 = features2.keypoints[std::size_t(m.trainIdx)].pt;
    // Only the top two rows of H are applied and no division by a third coordinate is done, so H
    // is treated as affine.
    const double x = H(0, 0) * p1.x + H(0, 1) * p1.y + H(0, 2);
    const double y = H(1, 0) * p1.x + H(1, 1) * p1.y + H(1, 2);
    err.at<double>(2 * match_idx, 0) = p2.x - x;
    err.at<double>(2 * match_idx + 1, 0) = p2.y - y;
    ++match_idx;
  }
}

// Similarity [a, -b, tx; b, a, ty; 0, 0, 1] from the four parameters a, b, tx, ty.
cv::Mat_<double> similarity(const double* p) {
  // For example, a = s·cos θ and b = s·sin θ give a rotation by θ with scale s; a = 1 and b = 0
  // give a pure translation by (tx, ty).
  return (cv::Mat_<double>(3, 3) << p[0], -p[1], p[2], p[1], p[0], p[3], 0, 0, 1);
}

}  // namespace

// ---- Affine -----------------------------------------------------------------------------------

BundleAdjusterAffine::BundleAdjusterAffine() : BundleAdjusterBase(6, 2) {}

void BundleAdjusterAffine::setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) {
  cam_params_.create(num_images_ * 6, 1, CV_64F);
  for (int i = 0; i < num_images_; ++i) {
    CV_Assert(cameras[i].R.type() == CV_32F);
    CV_Assert(cameras[i].R.size() == cv::Size(3, 3));
    const cv::detail::CameraParams& camera = cameras[std::size_t(i)];
    // This 2x3 header points at camera i's six slots in cam_params_, so convertTo fills them in
    // row-major order: a11, a12, tx, a21, a22, ty.
    cv::Mat params(2, 3, CV_64F, cam_params_.ptr<double>(i * 6));
    camera.R.rowRange(0, 2).convertTo(params, CV_64F);
  }
}

void BundleAdjusterAffine::obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const {
  for (int i = 0; i < num_images_; ++i) {
    // Starting from identity keeps the bottom row [0, 0, 1]; only the top two rows are overwritten
    // with the refined parameters.
    cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
    cv::Mat top = R.rowRange(0, 2);
    const cv::Mat params(2, 3, CV_64F, const_cast<double*>(cam_params_.ptr<double>(i * 6)));
    params.convertTo(top, CV_32F);
    cameras[std::size_t(i)].R = R;
  }
}

void BundleAdjusterAffine::calcError(cv::Mat& err) {
  err.create(total_num_matches_ * 2, 1, CV_64F);
  int match_idx = 0;
  for (const auto& edge : edges_) {
    const int i = edge.first, j = edge.second;
    // These are non-owning views into cam_params_, so they see each parameter change that the
    // Jacobian's numericColumn calls make through calcError.
    const cv::Mat A1(2, 3, CV_64F, cam_params_.ptr<double>(i * 6));
    const cv::Mat A2(2, 3, CV_64F, cam_params_.ptr<double>(j * 6));
    cv::Mat H1 = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat H1_top = H1.rowRange(0, 2);
    // H = A1⁻¹ · A2 is applied to image i's points and compared with their matches in image j.
    cv::invertAffineTransform(A1, H1_top);
    cv::Mat H2 = cv::Mat::eye(3, 3, CV_64F);
    A2.copyTo(H2.rowRange(0, 2));
    const cv::Mat_<double> H = H1 * H2;
    // The pair table is row-major: entry i * num_images_ + j holds the matches from image i to
    // image j.
    affineResiduals(features_[i], features_[j], pairwise_matches_[i * num_images_ + j], H, err, match_idx);
  }
}

void BundleAdjusterAffine::calcJacobian(cv::Mat& jac) {
  jac.create(total_num_matches_ * 2, num_images_ * 6, CV_64F);
  // Each camera parameter gets its own Jacobian column from numericColumn, which uses calcError
  // with step 1e-4; err1_ and err2_ are reused scratch.
  const double step = 1e-4;
  auto error = [this](cv::Mat& e) { calcError(e); };
  for (int i = 0; i < num_images_; ++i)
    for (int k = 0; k < 6; ++k)
      calibdetail::numericColumn(error, cam_params_, i * 6 + k, step, err1_, err2_, jac.col(i * 6 + k));
}

// ---- Affine partial (similarity) -------------------------------------------------------------

BundleAdjusterAffinePartial::BundleAdjusterAffinePartial() : BundleAdjusterBase(4, 2) {}

void BundleAdjusterAffinePartial::setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) {
  cam_params_.create(num_images_ * 4, 1, CV_64F);
  for (int i = 0; i < num_images_; ++i) {
    CV_Assert(cameras[i].R.type() == CV_32F);
    CV_Assert(cameras[i].R.size() == cv::Size(3, 3));
    const cv::detail::CameraParams& camera = cameras[std::size_t(i)];
    double* p = cam_params_.ptr<double>(i * 4);
    // Only R(0,0), R(1,0) and the translation are read, in the order similarity() reads them back.
    // R(0,1) and R(1,1) are dropped, so any shear or non-uniform scale is lost.
    p[0] = camera.R.at<float>(0, 0);
    p[1] = camera.R.at<float>(1, 0);
    p[2] = camera.R.at<float>(0, 2);
    p[3] = camera.R.at<float>(1, 2);
  }
}

void BundleAdjusterAffinePartial::obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const {
  for (int i = 0; i < num_images_; ++i) {
    cv::Mat R;
    similarity(cam_params_.ptr<double>(i * 4)).convertTo(R, CV_32F);
    cameras[std::size_t(i)].R = R;
  }
}

void BundleAdjusterAffinePartial::calcError(cv::Mat& err) {
  err.create(total_num_matches_ * 2, 1, CV_64F);
  int match_idx = 0;
  for (const auto& edge : edges_) {
    const int i = edge.first, j = edge.second;
    cv::Mat H1 = similarity(cam_params_.ptr<double>(i * 4));
    const cv::Mat H2 = similarity(cam_params_.ptr<double>(j * 4));
    cv::Mat H1_top = H1.rowRange(0, 2);
    // The clone is needed because the source and destination would otherwise share the same
    // memory.
    cv::invertAffineTransform(H1_top.clone(), H1_top);
    const cv::Mat_<double> H = H1 * H2;
    affineResiduals(features_[i], features_[j], pairwise_matches_[i * num_images_ + j], H, err, match_idx);
  }
}

void BundleAdjusterAffinePartial::calcJacobian(cv::Mat& jac) {
  // Same scheme as the full affine case, with four columns per camera.
  jac.create(total_num_matches_ * 2, num_images_ * 4, CV_64F);
  const double step = 1e-4;
  auto error = [this](cv::Mat& e) { calcError(e); };
  for (int i = 0; i < num_images_; ++i)
    for (int k = 0; k < 4; ++k)
      calibdetail::numericColumn(error, cam_params_, i * 4 + k, step, err1_, err2_, jac.col(i * 4 + k));
}

}  // namespace lumaweave
