// lumaweave-calibrate: the calibration run shared by the command line and the demo.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>

namespace lwcal {

struct Options {
  std::string settings;  // settings file; empty: the calibrator's defaults
  std::string left, right, output_dir;
  long every = 15;       // one frame pair every N frames
  long max_pairs = 20;   // at most this many pairs
  bool verbose = false;  // pass the calibrator's own messages through
};

// What a successful run produced.
struct Result {
  std::string params_path;  // the saved camera parameter file
  std::vector<cv::detail::CameraParams> cameras;
  cv::Size calib_size, frame_size;
  int pairs_read = 0, pairs_used = 0;
};

// Collects, estimates, saves and previews; prints progress and the parameters. On failure
// returns false with a message in error and writes nothing into output_dir.
bool calibrate(const Options& opt, Result& result, std::string& error);

// Yaw (about the vertical axis, positive to the right), pitch and roll in degrees of a
// rotation R = Ry(yaw) * Rx(pitch) * Rz(roll).
cv::Vec3d yawPitchRoll(const cv::Mat& R);
// The rotation of camera 1 relative to camera 0 (R0^T R1), double precision.
cv::Mat relativeRotation(const std::vector<cv::detail::CameraParams>& cameras);

// The built-in demo: synthesises a rig into calib_demo/, calibrates it and compares with the
// ground truth. Returns the exit status.
int demo(bool verbose);

}  // namespace lwcal
