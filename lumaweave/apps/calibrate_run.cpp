// The calibration run of lumaweave-calibrate: frame pairs from two inputs into the
// LiveCalibrator, then the camera parameter file, the operator's pictures and a preview.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "calibrate_app.hpp"
#include "cli_console.hpp"
#include "cli_output.hpp"
#include "cli_signals.hpp"
#include "frame_source.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/settings_file.hpp"

namespace fs = std::filesystem;

namespace lwcal {

namespace {

using Source = lwapps::FrameSource;

template <class Fn> std::string captured(bool verbose, Fn&& fn) { return lwapps::quietly(verbose, fn); }

// The number after the last occurrence of `label` in log, or -1.
long numberAfter(const std::string& log, const std::string& label) {
  const auto at = log.rfind(label);
  if (at == std::string::npos) return -1;
  return std::strtol(log.c_str() + at + label.size(), nullptr, 10);
}

// The last meaningful line of a log, the reason of a refusal; a log record without its time,
// severity, thread and function.
std::string lastLine(const std::string& log, const std::string& skip = std::string()) {
  std::istringstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    line = lwapps::recordText(line);
    if (!line.empty() && line != skip) last = line;
  }
  return last.empty() ? std::string("no reason given") : last;
}

std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }


void printParameters(const Result& r) {
  const double scale = r.calib_size.width > 0 ? double(r.frame_size.width) / r.calib_size.width : 1.0;
  std::printf("camera parameters (%s pixels, the detection size; x%.3g for the %s frames):\n",
              sizeText(r.calib_size).c_str(), scale, sizeText(r.frame_size).c_str());
  for (std::size_t i = 0; i < r.cameras.size(); ++i) {
    const cv::detail::CameraParams& c = r.cameras[i];
    const cv::Vec3d a = yawPitchRoll(c.R);
    std::printf("  camera %zu: focal %.2f (%.2f at frame size), aspect %.4f, principal point (%.2f, %.2f), "
                "yaw %.3f, pitch %.3f, roll %.3f degrees\n",
                i, c.focal, c.focal * scale, c.aspect, c.ppx, c.ppy, a[0], a[1], a[2]);
  }
  if (r.cameras.size() == 2) {
    const cv::Mat rel = relativeRotation(r.cameras);
    const cv::Vec3d a = yawPitchRoll(rel);
    cv::Mat rvec;
    cv::Rodrigues(rel, rvec);
    std::printf("  relative rotation (camera 1 from camera 0): yaw %.3f, pitch %.3f, roll %.3f degrees "
                "(%.3f degrees in all)\n",
                a[0], a[1], a[2], cv::norm(rvec) * 180 / CV_PI);
  }
}

}  // namespace

cv::Vec3d yawPitchRoll(const cv::Mat& R) {
  cv::Mat r64;
  R.convertTo(r64, CV_64F);
  const cv::Matx33d m = r64;
  const double deg = 180 / CV_PI;
  const double pitch = std::asin(std::max(-1.0, std::min(1.0, -m(1, 2))));
  return {std::atan2(m(0, 2), m(2, 2)) * deg, pitch * deg, std::atan2(m(1, 0), m(1, 1)) * deg};
}

cv::Mat relativeRotation(const std::vector<cv::detail::CameraParams>& cameras) {
  cv::Mat r0, r1;
  cameras[0].R.convertTo(r0, CV_64F);
  cameras[1].R.convertTo(r1, CV_64F);
  return r0.t() * r1;
}

bool calibrate(const Options& opt, Result& result, std::string& error) {
  std::string text;
  if (!opt.settings.empty()) {
    try {
      text = lumaweave::load_settings_file(opt.settings);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
  std::unique_ptr<lumaweave::LiveCalibrator::Settings> settings;
  captured(opt.verbose, [&] {
    try {
      settings = std::make_unique<lumaweave::LiveCalibrator::Settings>(text);
    } catch (const std::exception& e) {
      error = "bad settings in " + lwapps::absolute(opt.settings) + ": " + e.what();
    }
  });
  if (!settings) return false;
  // Refusals that need no frame: found before any pair is matched.
  static const char* const kWarps[] = {"plane", "spherical", "cylindrical"};
  if (std::find(std::begin(kWarps), std::end(kWarps), settings->warp_type) == std::end(kWarps)) {
    error = "bad settings in " + lwapps::absolute(opt.settings) + ": warp_type '" + settings->warp_type +
            "' is not one of plane, spherical, cylindrical";
    return false;
  }
  const fs::path out(opt.output_dir);
  result.params_path = settings->camera_params.empty() ? (out / "camera_params.yml").string() : settings->camera_params;
  if (!lwapps::checkOutput(opt.output_dir, {opt.settings, opt.left, opt.right}, true, error) ||
      !lwapps::checkOutput(result.params_path, {opt.settings, opt.left, opt.right}, false, error))
    return false;
  // The output folder must be writable before the work starts; a folder made for this run is
  // removed again when the run writes nothing.
  std::error_code ec;
  const bool made = !fs::exists(out, ec);
  fs::create_directories(out, ec);
  if (ec) {
    error = "cannot create output folder " + opt.output_dir + ": " + ec.message();
    return false;
  }
  struct Cleanup {
    fs::path dir;
    bool armed;
    ~Cleanup() {
      std::error_code e;
      if (armed && fs::is_empty(dir, e)) fs::remove(dir, e);
    }
  } cleanup{out, made};
  for (const std::string& target : {(out / "preview.png").string(), result.params_path}) {
    lwapps::PendingFile probe(target);
    if (!probe.create(error)) return false;
  }

  Source left, right;
  if (!left.open(opt.left, error) || !right.open(opt.right, error)) return false;
  if (left.still() != right.still()) {
    error = "give two images, two videos or two image sequences, not one of each";
    return false;
  }
  cv::Mat l, r;
  if (!left.read(l, 0) || !right.read(r, 0)) {
    error = "no frame could be read from the inputs";
    return false;
  }
  if (l.size() != r.size()) {
    error = "frame sizes differ: left " + sizeText(l.size()) + ", right " + sizeText(r.size());
    return false;
  }
  const cv::Size size = l.size();
  result.frame_size = size;
  long total = std::min(left.length(), right.length());
  total = total > 0 ? std::min<long>((total + opt.every - 1) / opt.every, opt.max_pairs) : -1;

  std::unique_ptr<lumaweave::LiveCalibrator> calib;
  bool prepared = false;
  const std::string prepare_log = captured(opt.verbose, [&] {
    calib = std::make_unique<lumaweave::LiveCalibrator>(*settings);
    prepared = calib->prepare(size);
  });
  if (!prepared) {
    error = "cannot prepare the calibrator for " + sizeText(size) + " frames: " + lastLine(prepare_log);
    return false;
  }

  std::vector<cv::Mat> last_pair;
  for (long index = 0;; index += opt.every) {
    char id[32];
    std::snprintf(id, sizeof id, "%04ld", index);
    if (l.size() != size || r.size() != size) {
      error = std::string("pair ") + id + ": frame sizes differ from the first pair's " + sizeText(size);
      return false;
    }
    const std::vector<cv::Mat> pair{l, r};
    bool added = false;
    const std::string log = captured(opt.verbose, [&] { added = calib->add_frame(pair, id); });
    ++result.pairs_read;
    const std::string count = total > 0 ? " (" + std::to_string(result.pairs_read) + "/" + std::to_string(total) + ")"
                                        : " (" + std::to_string(result.pairs_read) + ")";
    if (added) {
      ++result.pairs_used;
      std::printf("pair %s%s: keypoints %ld + %ld, matches %ld, inliers %ld\n", id, count.c_str(),
                  numberAfter(log, "Found features for image 0: "), numberAfter(log, "Found features for image 1: "),
                  numberAfter(log, "Found matches: "), numberAfter(log, "Refined matches: "));
    } else {
      std::printf("pair %s%s: refused: %s\n", id, count.c_str(), lastLine(log).c_str());
    }
    std::fflush(stdout);
    last_pair = {l.clone(), r.clone()};
    if (lwapps::interrupted()) {
      error = "interrupted after " + std::to_string(result.pairs_read) + " frame pairs; nothing written";
      return false;
    }
    if (result.pairs_read >= opt.max_pairs) break;
    if (!left.read(l, opt.every - 1) || !right.read(r, opt.every - 1)) break;
  }
  if (result.pairs_used == 0) {
    error = "none of the " + std::to_string(result.pairs_read) +
            " frame pairs could be matched: the cameras must see the same scene in the middle of the pair";
    return false;
  }

  cv::Mat pooled;
  bool estimated = false;
  const std::string estimate_log = captured(opt.verbose, [&] { estimated = calib->estimate(pooled); });
  if (!estimated) {
    error = "the calibration could not be estimated from " + std::to_string(result.pairs_used) +
            " frame pairs: " + lastLine(estimate_log, "Failed estimate transform");
    return false;
  }
  std::printf("estimated from %d of %d frame pairs, %ld pooled inliers\n", result.pairs_used, result.pairs_read,
              numberAfter(estimate_log, "All refined matches: "));

  // Only a successful estimation writes anything, each file under a temporary name first.
  bool saved = false;
  lwapps::PendingFile params(result.params_path);
  if (!params.create(error)) return false;
  captured(opt.verbose, [&] { saved = calib->save(params.temp()); });
  if (!saved || !lumaweave::load_camera_params(params.temp(), result.cameras, result.calib_size)) {
    error = "cannot write the camera parameter file " + lwapps::absolute(result.params_path);
    return false;
  }
  cv::Mat preview;
  bool previewed = false;
  const std::string preview_log = captured(opt.verbose, [&] { previewed = calib->evaluate(last_pair, preview); });
  if (!previewed) {
    error = "cannot stitch the preview: " + lastLine(preview_log);
    return false;
  }
  std::vector<std::pair<std::string, cv::Mat>> pictures{{"pooled_matches.png", pooled},
                                                         {"visual_coverage.png", calib->visual_coverage("")},
                                                         {"preview.png", preview}};
  for (const std::string& id : calib->frames()) {
    cv::Mat picture;
    if (calib->visual_matches(id, picture)) pictures.emplace_back("visual_matches_" + id + ".png", picture);
  }
  std::vector<std::unique_ptr<lwapps::PendingFile>> files;
  for (const auto& p : pictures) {
    files.push_back(std::make_unique<lwapps::PendingFile>((out / p.first).string()));
    if (!files.back()->create(error)) return false;
    if (p.second.empty() || !cv::imwrite(files.back()->temp(), p.second)) {
      error = "cannot write " + lwapps::absolute(files.back()->path());
      return false;
    }
  }
  if (!params.commit(error)) return false;
  for (auto& f : files)
    if (!f->commit(error)) return false;
  cleanup.armed = false;
  std::printf("wrote %s, preview.png, visual_coverage.png, pooled_matches.png and %zu visual_matches_*.png into %s\n",
              result.params_path.c_str(), calib->frames().size(), opt.output_dir.c_str());
  printParameters(result);
  return true;
}

}  // namespace lwcal
