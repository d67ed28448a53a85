// Shared by the calibrator suites: settings text, rotation error, and frame
// pairs of a synthetic rig rendered from several real scenes.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lumaweave/logging.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

namespace lwcalib {

inline bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

inline lwrig::RigSetup rigSetup(cv::Size size) {
  lwrig::RigSetup s;
  s.frame_size = size;
  return s;
}

constexpr double kPi = 3.14159265358979323846;

// Angle in degrees of the rotation between the relative rotations R0^T R1 of
// two camera pairs.
inline double relativeRotationError(const std::vector<cv::detail::CameraParams>& a,
                                    const std::vector<cv::detail::CameraParams>& b) {
  auto rel = [](const std::vector<cv::detail::CameraParams>& c) {
    cv::Mat r0, r1;
    c[0].R.convertTo(r0, CV_64F);
    c[1].R.convertTo(r1, CV_64F);
    return cv::Mat(r0.t() * r1);
  };
  cv::Mat rvec;
  cv::Rodrigues(cv::Mat(rel(a).t() * rel(b)), rvec);
  return cv::norm(rvec) * 180 / kPi;
}

// A calibrator settings document; extra is appended inside the object (",
// \"key\": value ...").
inline std::string calibJson(const std::string& info_path, const std::string& params_path,
                             const std::string& extra = "") {
  return "{\"cameras_info\": \"" + info_path + "\", \"cameras_calib\": \"" + params_path + "\"" + extra + "}";
}

// Scene material for the frame pairs: side-by-side photographs, wide enough to
// be laid over the rig's view without being blurred by stretching, each pair
// showing other structure in the overlap.
inline cv::Mat photo(const std::string& name) {
  cv::Mat img = cv::imread(lwtest::dataPath(name), cv::IMREAD_COLOR);
  if (img.empty()) return cv::Mat(600, 800, CV_8UC3, cv::Scalar::all(0));
  cv::resize(img, img, cv::Size(img.cols * 600 / img.rows, 600), 0, 0, cv::INTER_AREA);
  return img;
}

inline std::vector<cv::Mat> scenes() {
  const char* names[][2] = {{"leuvenA.jpg", "leuvenB.jpg"},
                            {"building.jpg", "graf1.png"},
                            {"aero1.jpg", "stuff.jpg"},
                            {"leuvenB.jpg", "building.jpg"}};
  std::vector<cv::Mat> out;
  for (const auto& pair : names) {
    cv::Mat scene;
    cv::hconcat(photo(pair[0]), photo(pair[1]), scene);
    out.push_back(scene);
  }
  return out;
}

// The frame pairs of the rig, one per scene.
inline std::vector<std::vector<cv::Mat>> renderPairs(const lwrig::Rig& rig) {
  std::vector<std::vector<cv::Mat>> pairs;
  for (const cv::Mat& scene : scenes()) {
    std::vector<cv::Mat> frames;
    rig.render(scene, frames);
    pairs.push_back(frames);
  }
  return pairs;
}

// INFO records for the duration of a test (constructors set the threshold back
// to warning).
struct InfoRecords {
  InfoRecords() { lumaweave::set_max_severity(lumaweave::Severity::info); }
  ~InfoRecords() { lumaweave::set_max_severity(lumaweave::Severity::warning); }
};

inline lwrig::RigSetup smallRig() {
  lwrig::RigSetup s;
  s.frame_size = cv::Size(640, 360);
  return s;
}

struct SmallRig {
  lwrig::Rig rig{smallRig()};
  lwtest::RigFiles files = lwtest::writeRig(rig, "calib_small");
  std::vector<std::vector<cv::Mat>> pairs = lwcalib::renderPairs(rig);
};

inline const SmallRig& smallRigData() {
  static const SmallRig data;
  return data;
}

}  // namespace lwcalib
