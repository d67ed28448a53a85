// Camera estimation for the camera pair: the estimators that turn the refined pair matches into
// focal lengths, principal points and rotations, the bundle adjusters that refine them, and wave
// correction. Same interface as OpenCV's cv::detail estimators, on the library's own
// ImageFeatures and MatchesInfo.
#pragma once

#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include "lumaweave/fast_matchers.hpp"

namespace lumaweave {

// ---- Estimators ----------------------------------------------------------------------------

class Estimator {
 public:
  virtual ~Estimator() {}

  bool operator()(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches,
                  std::vector<cv::detail::CameraParams>& cameras) {
    return estimate(features, pairwise_matches, cameras);
  }

 protected:
  // pairwise_matches: the num_images x num_images table of pairMatches.
  virtual bool estimate(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches,
                        std::vector<cv::detail::CameraParams>& cameras) = 0;
};

class HomographyBasedEstimator : public Estimator {
 public:
  // is_focals_estimated: the cameras passed in already carry focal, aspect and principal point.
  HomographyBasedEstimator(bool is_focals_estimated = false) : is_focals_estimated_(is_focals_estimated) {}

 private:
  bool estimate(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches,
                std::vector<cv::detail::CameraParams>& cameras) override;

  bool is_focals_estimated_;
};

class AffineBasedEstimator : public Estimator {
 public:
  AffineBasedEstimator() {}

 private:
  bool estimate(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches,
                std::vector<cv::detail::CameraParams>& cameras) override;
};

// ---- Functors for cv::detail::Graph::walkBreadthFirst ----------------------------------------

struct IncDistance {
  IncDistance(std::vector<int>& vdists) : dists(vdists.data()) {}
  void operator()(const cv::detail::GraphEdge& edge) { dists[edge.to] = dists[edge.from] + 1; }
  int* dists;
};

struct CalcRotation {
  CalcRotation(int _num_images, const std::vector<MatchesInfo>& _pairwise_matches,
               std::vector<cv::detail::CameraParams>& _cameras)
      : num_images(_num_images), pairwise_matches(_pairwise_matches.data()), cameras(_cameras.data()) {}
  void operator()(const cv::detail::GraphEdge& edge);

  int num_images;
  const MatchesInfo* pairwise_matches;
  cv::detail::CameraParams* cameras;
};

struct CalcAffineTransform {
  CalcAffineTransform(int _num_images, const std::vector<MatchesInfo>& _pairwise_matches,
                      std::vector<cv::detail::CameraParams>& _cameras)
      : num_images(_num_images), pairwise_matches(_pairwise_matches.data()), cameras(_cameras.data()) {}
  void operator()(const cv::detail::GraphEdge& edge);

  int num_images;
  const MatchesInfo* pairwise_matches;
  cv::detail::CameraParams* cameras;
};

// ---- Shared helpers -------------------------------------------------------------------------

// Expands the pair record of image 0 -> image 1 into the four-entry table (i * 2 + j: i -> j).
void pairMatches(const std::vector<ImageFeatures>& features, const MatchesInfo& matches,
                 std::vector<MatchesInfo>& pairwise_matches);

// Maximum spanning tree of the table weighted by inlier counts, and its centre vertices.
void findMaxSpanningTree(int num_images, const std::vector<MatchesInfo>& pairwise_matches,
                         cv::detail::Graph& span_tree, std::vector<int>& centers);

// One common focal length for all cameras; false when it fell back to the image-size guess.
bool estimateFocal(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches,
                   std::vector<double>& focals);

// ---- Bundle adjusters -----------------------------------------------------------------------

class BundleAdjusterBase : public Estimator {
 public:
  cv::Mat refinementMask() const { return refinement_mask_.clone(); }
  // Entry (0,0): focal, (0,2): ppx, (1,2): ppy, (1,1): aspect.
  void setRefinementMask(const cv::Mat& mask);

  double confThresh() const { return conf_thresh_; }
  void setConfThresh(double conf_thresh) { conf_thresh_ = conf_thresh; }

  cv::TermCriteria termCriteria() { return term_criteria_; }
  void setTermCriteria(const cv::TermCriteria& term_criteria) { term_criteria_ = term_criteria; }

 protected:
  BundleAdjusterBase(int num_params_per_cam, int num_errs_per_measurement);

  // Refines the cameras (R as CV_32F) in place; false leaves them untouched.
  bool estimate(const std::vector<ImageFeatures>& features, const std::vector<MatchesInfo>& pairwise_matches,
                std::vector<cv::detail::CameraParams>& cameras) override;

  virtual void setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) = 0;
  virtual void obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const = 0;
  virtual void calcError(cv::Mat& err) = 0;
  virtual void calcJacobian(cv::Mat& jac) = 0;

  cv::Mat refinement_mask_;
  int num_images_;
  int total_num_matches_;
  int num_params_per_cam_;
  int num_errs_per_measurement_;
  const ImageFeatures* features_;
  const MatchesInfo* pairwise_matches_;
  double conf_thresh_;
  cv::TermCriteria term_criteria_;
  cv::Mat cam_params_;
  std::vector<std::pair<int, int>> edges_;
};

// Reprojection error; parameters per camera: focal, ppx, ppy, aspect, rotation vector.
class BundleAdjusterReproj : public BundleAdjusterBase {
 public:
  BundleAdjusterReproj();

 protected:
  void setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) override;
  void obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const override;
  void calcError(cv::Mat& err) override;
  void calcJacobian(cv::Mat& jac) override;

  cv::Mat err1_, err2_;
};

// Distance between the rays of matched points; parameters per camera: focal, rotation vector.
class BundleAdjusterRay : public BundleAdjusterBase {
 public:
  BundleAdjusterRay();

 protected:
  void setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) override;
  void obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const override;
  void calcError(cv::Mat& err) override;
  void calcJacobian(cv::Mat& jac) override;

  cv::Mat err1_, err2_;
};

// Full affine transforms; parameters per camera: the top two rows of R.
class BundleAdjusterAffine : public BundleAdjusterBase {
 public:
  BundleAdjusterAffine();

 protected:
  void setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) override;
  void obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const override;
  void calcError(cv::Mat& err) override;
  void calcJacobian(cv::Mat& jac) override;

  cv::Mat err1_, err2_;
};

// Similarities [a, -b, tx; b, a, ty]; parameters per camera: a, b, tx, ty.
class BundleAdjusterAffinePartial : public BundleAdjusterBase {
 public:
  BundleAdjusterAffinePartial();

 protected:
  void setUpInitialCameraParams(const std::vector<cv::detail::CameraParams>& cameras) override;
  void obtainRefinedCameraParams(std::vector<cv::detail::CameraParams>& cameras) const override;
  void calcError(cv::Mat& err) override;
  void calcJacobian(cv::Mat& jac) override;

  cv::Mat err1_, err2_;
};

// res(r) = (err2(r) - err1(r)) / h for every row r; res is a Jacobian column, written through.
void calcDeriv(const cv::Mat& err1, const cv::Mat& err2, double h, cv::Mat res);

// ---- Wave correction ------------------------------------------------------------------------

enum WaveCorrectKind { WAVE_CORRECT_HORIZ = 0, WAVE_CORRECT_VERT = 1 };

// Levels the camera rotations (3x3 CV_32F) in place.
void waveCorrect(std::vector<cv::Mat>& rmats, WaveCorrectKind kind);

}  // namespace lumaweave
