// Live calibration of the camera pair and the CPU undistortion it uses.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/surf.hpp"
#include "lumaweave/fast_matchers.hpp"
#include "lumaweave/fast_warpers.hpp"
#include "lumaweave/undistorter.hpp"

namespace lumaweave {

class Estimator;
class BundleAdjusterBase;

// Calibrates the running camera pair (camera 0 left, camera 1 right) from frame pairs handed
// over by the host, and writes the camera parameter file the live stitcher loads. The
// calibration is kept in detection-image pixels with the detection size as its image size.
// Single-threaded: one caller at a time.
class LiveCalibrator {
 public:
  struct Settings {
    std::string camera_info;                // "cameras_info": camera info file (JSON form); empty: no undistortion
    std::string camera_params;              // "cameras_calib": default path of load and save
    float detect_scale = -1;                // "detect_scale": used when in (0, 1); else the input size
    std::string features_type = "surf";     // no key: the finder is always SURF
    int min_matches = 5;                    // "min_matches": fewest keypoints, matches and inliers
    float hessian_threshold = 200;          // "hessian_thresh" (read as an integer)
    float match_conf = 0.5f;                // "match_conf"
    float ransac_threshold = 3;             // "ransac_threshold" (read as an integer)
    std::string ba_cost_func = "reproj";    // "bundle_adjust": "reproj", "ray", anything else: none
    float ba_conf_thresh = 1;               // "ba_conf_thresh"
    std::string ba_refine_mask = "xxxxx";   // "ba_refine_mask": focal, skew, ppx, aspect, ppy
    bool do_wave_correct = true;            // "wave_correct"
    std::string warp_type = "spherical";    // "warp_type": "plane", "spherical" or "cylindrical"

    // Builds the settings from the JSON text itself (not a file path); an empty text gives the
    // defaults. Text that is not JSON throws Json::RuntimeError; a value of the wrong kind
    // throws Json::LogicError.
    explicit Settings(const std::string& config);
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;
    ~Settings() = default;

    // Eight "name: value" lines.
    std::string to_string() const;
  };

  // One collected frame pair.
  struct Frame {
    Frame() = default;
    // Features copied (descriptor buffers shared), matches and picture deep-copied.
    Frame(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info, const cv::Mat& visual_matches);
    Frame(const Frame&) = default;
    Frame(Frame&&) = default;
    Frame& operator=(Frame&&) = default;
    ~Frame() = default;

    std::vector<ImageFeatures> features;
    MatchesInfo matches_info;
    cv::Mat visual_matches;
  };

  explicit LiveCalibrator(const Settings& settings);
  ~LiveCalibrator();
  LiveCalibrator(const LiveCalibrator&) = delete;
  LiveCalibrator& operator=(const LiveCalibrator&) = delete;

  // Undistortion and detection masks for frames of input_size. A new size drops the collected
  // pairs and the calibration. False (and an ERROR record) when it failed; collection, preview
  // and loading then refuse until a preparation completes (the same size may be retried).
  bool prepare(const cv::Size& input_size);
  // Loads a calibration (empty path: the settings' camera_params) and builds the preview
  // geometry; on false the previous calibration stays.
  bool load(const std::string& path = std::string());
  // Writes the current calibration; false when there is none or writing failed.
  bool save(const std::string& path = std::string());
  // Forgets the collected pairs and the calibration.
  void reset();

  // Matches one BGR frame per camera (camera 0 first, prepared input size) and stores the pair
  // under id, replacing a pair of the same id. False, and nothing stored, when refused.
  bool add_frame(const std::vector<cv::Mat>& images, const std::string& id);
  bool remove_frame(const std::string& id);
  std::vector<std::string> frames();
  // The picture of the matches of one pair; false when no pair has that id.
  bool visual_matches(const std::string& id, cv::Mat& image);
  // The matches of every stored pair over two black detection images, pair id in red.
  cv::Mat visual_coverage(const std::string& id);

  // Pools the matches of all pairs and estimates a new calibration; false leaves the previous
  // one in place. visual_matches receives the pooled inlier matches.
  bool estimate(cv::Mat& visual_matches);
  // Stitches a preview of one BGR frame pair with the current calibration.
  bool evaluate(const std::vector<cv::Mat>& images, cv::Mat& output);

 private:
  void prepare_undistortion();
  void prepare_warping();
  // Installs cameras at calib_size and builds the geometry; on failure restores the previous
  // calibration and reports false.
  bool install_calibration(const std::vector<cv::detail::CameraParams>& cameras, const cv::Size& calib_size);
  bool matches_detection(const std::vector<cuda::GpuMat>& images, const std::vector<cuda::GpuMat>& masks,
                         std::vector<ImageFeatures>& features, MatchesInfo& matches_info);
  void matches_fusion(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info,
                      std::vector<ImageFeatures>& all_features, MatchesInfo& all_matches_info,
                      std::set<std::pair<int, int>>& all_matches_set);
  bool estimate_transform(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info,
                          std::vector<cv::detail::CameraParams>& cameras);

  const int _num_cameras;
  Settings _settings;
  cv::Size _input_size;
  cv::Size _detect_size;
  std::vector<cuda::GpuMat> _detect_masks;
  std::vector<cuda::GpuMat> _detect_images;
  std::vector<cv::Mat> _resized_images;
  std::vector<cv::Mat> _gray_images;
  cv::Ptr<Undistorter> _undistorter;
  cv::Rect _undistorted_roi;
  std::vector<cv::Mat> _undistorted_images;
  std::vector<cv::Ptr<ProjectWarper>> _warpers;
  std::vector<cv::Rect> _warped_rects;
  std::vector<cv::Point> _warped_corners;
  std::vector<cv::Size> _warped_sizes;
  std::vector<cv::Rect> _crop_rects;
  std::vector<cv::Rect> _output_rects;
  std::vector<cuda::GpuMat> _input_images;
  std::vector<cuda::GpuMat> _warped_masks;
  std::vector<cuda::GpuMat> _warped_images;
  cv::Size _output_size;
  cuda::GpuMat _output_image;
  std::vector<cv::detail::CameraParams> _cameras;
  cv::Size _calib_size;
  cv::Ptr<cuda::SURF_CUDA> _finder;
  cv::Ptr<FastMatcher> _matcher;
  std::shared_ptr<Estimator> _estimator;
  std::shared_ptr<BundleAdjusterBase> _adjuster;
  std::map<std::string, Frame> _frames;

  // Whether the last preparation of _input_size completed (undistortion and masks built).
  bool _prepared = false;

  // The page-locked host buffers of the per-frame transfers, made on first use (a shared_ptr,
  // so that the destructor needs no definition of the type).
  class Transfers;
  std::shared_ptr<Transfers> _transfers;
};

}  // namespace lumaweave
