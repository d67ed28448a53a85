// Offline multi-image stitcher: OpenCV's stitching building blocks driven stage by stage,
// configured by command-line style flags.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

namespace lumaweave {

class DetailedStitcher {
 public:
  struct Settings {
    bool preview;
    bool try_cuda;
    double work_megapix;
    double seam_megapix;
    double compose_megapix;
    float conf_thresh;
    std::string features_type;
    float match_conf;
    int range_width;
    std::string matcher_type;
    std::string estimator_type;
    std::string ba_cost_func;
    std::string ba_refine_mask;
    bool do_wave_correct;
    cv::detail::WaveCorrectKind wave_correct;
    std::string warp_type;
    int expos_comp_type;
    int expos_comp_nr_feeds;
    int expos_comp_nr_filtering;
    int expos_comp_block_size;
    std::string seam_find_type;
    int blend_type;
    float blend_strength;

    Settings() = default;
    // Sets the defaults, then parses argv[1..argc-1]. Throws std::runtime_error on an unknown
    // argument or a bad value (the message also goes to standard output, or standard error
    // when there are no arguments at all).
    Settings(int argc, char** argv);
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;

    // The flags' help text.
    std::string description() const;
  };

  explicit DetailedStitcher(const Settings& settings);

  // Stitches 8-bit colour images into out_image (8-bit colour). stamp is only printed.
  // Progress goes to standard output, failures to standard error; on failure out_image is
  // left untouched and the result is false.
  bool Stitch(const std::vector<cv::Mat>& in_images, cv::Mat& out_image, unsigned long stamp = 0);

  const Settings& settings() const { return _settings; }

 private:
  bool stitch(const std::vector<cv::Mat>& in_images, cv::Mat& out_image, unsigned long stamp);

  Settings _settings;
};

}  // namespace lumaweave
