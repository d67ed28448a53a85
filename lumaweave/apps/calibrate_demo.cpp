// The demo of lumaweave-calibrate: a synthetic rig (known lens and rotation) films four real
// scenes; the program calibrates it from its own videos and reports the error against the
// ground truth, then leaves a stitch settings file that uses the new calibration.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "calibrate_app.hpp"
#include "cli_args.hpp"
#include "cli_console.hpp"
#include "cli_signals.hpp"
#include "rig_synth.hpp"

namespace fs = std::filesystem;

namespace lwcal {

namespace {

// Photographs side by side, 600 pixels high: wide enough to be laid over the rig's view
// without blur, with other structure in the overlap for every scene.
bool scene(const std::string& data, const char* a, const char* b, cv::Mat& out) {
  cv::Mat parts[2];
  const char* names[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    const cv::Mat img = cv::imread(data + "/" + names[i], cv::IMREAD_COLOR);
    if (img.empty()) {
      std::fprintf(stderr, "error: cannot read %s/%s (install opencv-doc)\n", data.c_str(), names[i]);
      return false;
    }
    cv::resize(img, parts[i], cv::Size(img.cols * 600 / img.rows, 600), 0, 0, cv::INTER_AREA);
  }
  cv::hconcat(parts[0], parts[1], out);
  return true;
}

}  // namespace

int demo(bool verbose) {
  const std::string data = LUMAWEAVE_OPENCV_DATA;
  const fs::path dir = "calib_demo";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "error: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  lwrig::RigSetup setup;
  const lwrig::Rig rig(setup);
  std::printf("demo: synthetic rig (%dx%d, barrel lens, cameras %.0f degrees apart) filming four scenes of "
              "opencv-doc photographs\n",
              setup.frame_size.width, setup.frame_size.height, 2 * setup.yaw_deg);

  // The rig's lens goes into the camera info file; its true calibration is kept aside for the
  // comparison, so that the calibration below cannot read it.
  std::string info, truth;
  if (!rig.write_files(dir.string(), info, truth)) {
    std::fprintf(stderr, "error: cannot write the rig's camera files into %s\n", dir.c_str());
    return 1;
  }
  const std::string truth_path = (dir / "true_camera_params.yml").string();
  fs::rename(truth, truth_path, ec);
  if (ec) {
    std::fprintf(stderr, "error: cannot write %s: %s\n", truth_path.c_str(), ec.message().c_str());
    return 1;
  }

  // Each scene held for 15 frames: the default --every 15 takes one pair per scene.
  const char* names[][2] = {{"leuvenA.jpg", "leuvenB.jpg"}, {"building.jpg", "graf1.png"},
                            {"aero1.jpg", "stuff.jpg"},     {"leuvenB.jpg", "building.jpg"}};
  const long hold = 15;
  cv::VideoWriter cams[2];
  for (int i = 0; i < 2; ++i) {
    const std::string path = (dir / ("camera" + std::to_string(i) + ".avi")).string();
    if (!cams[i].open(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, setup.frame_size)) {
      std::fprintf(stderr, "error: cannot write video %s\n", path.c_str());
      return 1;
    }
  }
  for (std::size_t s = 0; s < std::size(names); ++s) {
    cv::Mat img;
    if (!scene(data, names[s][0], names[s][1], img)) return 1;
    std::vector<cv::Mat> views;
    rig.render(img, views);
    if (s == 0)
      for (int i = 0; i < 2; ++i) cv::imwrite((dir / ("camera" + std::to_string(i) + ".png")).string(), views[i]);
    for (long k = 0; k < hold; ++k)
      for (int i = 0; i < 2; ++i) cams[i].write(views[i]);
  }
  for (auto& c : cams) c.release();

  Options opt;
  opt.verbose = verbose;
  opt.settings = (dir / "calibrate.json").string();
  // Paths in a settings file are relative to its own folder.
  const std::string info_name = fs::path(info).filename().string();
  {
    std::ofstream out(opt.settings);
    out << "{\n  \"cameras_info\": \"" << info_name << "\",\n  \"cameras_calib\": \"camera_params.yml"
        << "\",\n  \"detect_scale\": 0.5,\n  \"hessian_thresh\": 100,\n  \"bundle_adjust\": \"reproj\",\n"
        << "  \"warp_type\": \"spherical\"\n}\n";
    if (!out) {
      std::fprintf(stderr, "error: cannot write %s\n", opt.settings.c_str());
      return 1;
    }
  }
  std::printf("demo: wrote %s/camera0.avi, camera1.avi, camera0.png, camera1.png, %s, %s (ground truth)\n",
              dir.c_str(), info.c_str(), truth_path.c_str());
  std::printf("demo: lumaweave-calibrate %s %s/camera0.avi %s/camera1.avi %s\n", opt.settings.c_str(), dir.c_str(),
              dir.c_str(), dir.c_str());
  opt.left = (dir / "camera0.avi").string();
  opt.right = (dir / "camera1.avi").string();
  opt.output_dir = dir.string();
  Result result;
  std::string error;
  if (!calibrate(opt, result, error)) {
    if (lwapps::interrupted()) {
      std::printf("%s\n", error.c_str());
      return lwapps::interruptedStatus();
    }
    return lwapps::fail(lwapps::program(), error);
  }

  // Ground truth at frame size; the calibration is in detection pixels.
  const auto& true_cams = rig.cameras();
  const double scale = double(result.frame_size.width) / result.calib_size.width;
  double focal_err = 0;
  for (int i = 0; i < 2; ++i)
    focal_err = std::max(focal_err, std::abs(result.cameras[i].focal * scale / true_cams[i].focal - 1));
  cv::Mat rvec;
  cv::Rodrigues(cv::Mat(relativeRotation(result.cameras).t() * relativeRotation(true_cams)), rvec);
  const cv::Vec3d truth_angles = yawPitchRoll(relativeRotation(true_cams));
  std::printf("demo: ground truth: focal %.2f, relative rotation yaw %.3f, pitch %.3f, roll %.3f degrees\n",
              true_cams[0].focal, truth_angles[0], truth_angles[1], truth_angles[2]);
  std::printf("demo: error against the ground truth: relative rotation %.3f degrees, focal %.3f percent\n",
              cv::norm(rvec) * 180 / CV_PI, 100 * focal_err);

  const std::string stitch = (dir / "stitch.json").string();
  {
    std::ofstream out(stitch);
    out << "{\n  \"cameras_info\": \"" << info_name << "\",\n  \"cameras_calib\": \"camera_params.yml"
        << "\",\n  \"warping_mode\": \"spherical\"\n}\n";
    if (!out) {
      std::fprintf(stderr, "error: cannot write %s\n", stitch.c_str());
      return 1;
    }
  }
  std::printf("demo: wrote %s; stitch with the new calibration:\n"
              "  lumaweave-stitch %s %s/camera0.avi %s/camera1.avi %s/stitched.avi\n",
              stitch.c_str(), stitch.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  return 0;
}

}  // namespace lwcal
