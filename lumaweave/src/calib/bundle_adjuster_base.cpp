// The Levenberg-Marquardt loop shared by all bundle adjusters, and the numerical derivative.
#include <cfloat>
#include <cmath>
#include <iostream>

#include <opencv2/calib3d/calib3d_c.h>
#include <opencv2/core/core_c.h>

#include "calib/table_checks.hpp"
#include "lumaweave/fast_estimators.hpp"
#include "logging/log.hpp"

namespace lumaweave {

BundleAdjusterBase::BundleAdjusterBase(int num_params_per_cam, int num_errs_per_measurement)
    : num_images_(0),
      total_num_matches_(0),
      num_params_per_cam_(num_params_per_cam),
      num_errs_per_measurement_(num_errs_per_measurement),
      features_(nullptr),
      pairwise_matches_(nullptr) {
  setRefinementMask(cv::Mat::ones(3, 3, CV_8U));
  setConfThresh(1.);
  setTermCriteria(cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 1000, DBL_EPSILON));
}

void BundleAdjusterBase::setRefinementMask(const cv::Mat& mask) {
  using cv::Size;  // keeps the assertion text as callers know it
  CV_Assert(mask.type() == CV_8U && mask.size() == Size(3, 3));
  refinement_mask_ = mask.clone();
}

bool BundleAdjusterBase::estimate(const std::vector<ImageFeatures>& features,
                                  const std::vector<MatchesInfo>& pairwise_matches,
                                  std::vector<cv::detail::CameraParams>& cameras) {
  LW_OUT << "Bundle adjustment" << std::endl;
  const int64 t = cv::getTickCount();

  // Everything the residual loops read is checked before the cameras are looked at.
  calibcheck::checkTable(features, pairwise_matches);
  CV_Assert(cameras.size() == features.size());

  num_images_ = int(features.size());
  features_ = features.data();
  pairwise_matches_ = pairwise_matches.data();

  setUpInitialCameraParams(cameras);

  edges_.clear();
  for (int i = 0; i < num_images_ - 1; ++i) {
    for (int j = i + 1; j < num_images_; ++j) {
      const MatchesInfo& matches_info = pairwise_matches_[i * num_images_ + j];
      if (matches_info.confidence > conf_thresh_) {
        calibcheck::checkInlierMatches(features, matches_info, i, j);
        edges_.push_back(std::make_pair(i, j));
      }
    }
  }

  total_num_matches_ = 0;
  for (const auto& edge : edges_)
    total_num_matches_ += pairwise_matches[std::size_t(edge.first * num_images_ + edge.second)].num_inliers;

  // Without a single residual there is nothing to fit (and the solver refuses an empty error
  // vector): report failure and keep the cameras as they are.
  if (total_num_matches_ <= 0) {
    LW_OUT << "Bundle adjustment, no inlier matches above the confidence threshold" << std::endl;
    return false;
  }

  CvLevMarq solver(num_images_ * num_params_per_cam_, total_num_matches_ * num_errs_per_measurement_,
                   cvTermCriteria(term_criteria_), false);

  cv::Mat err, jac;
  cv::Mat solver_params = cv::cvarrToMat(solver.param);
  cam_params_.copyTo(solver_params);

  int iter = 0;
  for (;;) {
    const CvMat* param = nullptr;
    CvMat* J = nullptr;
    CvMat* E = nullptr;
    const bool proceed = solver.update(param, J, E);
    cv::cvarrToMat(param).copyTo(cam_params_);
    if (!proceed || !E) break;
    if (J) {
      calcJacobian(jac);
      cv::Mat solver_jac = cv::cvarrToMat(J);
      CV_Assert(jac.size() == solver_jac.size() && jac.type() == solver_jac.type());
      jac.copyTo(solver_jac);
    }
    if (E) {
      calcError(err);
      ++iter;
      cv::Mat solver_err = cv::cvarrToMat(E);
      CV_Assert(err.size() == solver_err.size() && err.type() == solver_err.type());
      err.copyTo(solver_err);
    }
  }

  LW_OUT << "Bundle adjustment, final RMS error: " << std::sqrt(err.dot(err) / total_num_matches_) << std::endl;
  LW_OUT << "Bundle adjustment, iterations done: " << iter << std::endl;

  // A diverged solve leaves the cameras as they came in.
  for (int r = 0; r < cam_params_.rows; ++r)
    if (std::isnan(cam_params_.at<double>(r, 0))) return false;

  obtainRefinedCameraParams(cameras);

  // Rotations relative to the reference camera (the first centre of the spanning tree).
  cv::detail::Graph span_tree;
  std::vector<int> span_tree_centers;
  findMaxSpanningTree(num_images_, pairwise_matches, span_tree, span_tree_centers);
  const cv::Mat R_inv = cameras[std::size_t(span_tree_centers[0])].R.inv();
  for (cv::detail::CameraParams& camera : cameras) camera.R = R_inv * camera.R;

  LW_OUT << "Bundle adjustment, time: " << double(cv::getTickCount() - t) / cv::getTickFrequency() << " sec"
            << std::endl;
  return true;
}

void calcDeriv(const cv::Mat& err1, const cv::Mat& err2, double h, cv::Mat res) {
  for (int i = 0; i < err1.rows; ++i) res.at<double>(i, 0) = (err2.at<double>(i, 0) - err1.at<double>(i, 0)) / h;
}

}  // namespace lumaweave
