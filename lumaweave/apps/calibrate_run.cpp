// The calibration run of lumaweave-calibrate: frame pairs from two inputs into the
// LiveCalibrator, then the camera parameter file, the operator's pictures and a preview.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "calibrate_app.hpp"
#include "frame_source.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/logging.hpp"

namespace fs = std::filesystem;

namespace lwcal {

namespace {

using lwapps::isStillImage;
using lwapps::readFile;
using Source = lwapps::FrameSource;

// Everything the library says (its diagnostic lines and log records) while fn runs; the
// program prints its own summary of it instead, or the library's own text too when echo.
template <class Fn> std::string captured(bool echo, Fn&& fn) {
  // The previous sink is reinstalled by Restore's destructor, so it comes back even if fn throws.
  // Log records get a newline, while diagnostic lines keep their own text as given. text is
  // captured by reference, which is sound because the sink is removed before text goes out of
  // scope.
  std::string text;
  struct Restore {
    lumaweave::MessageSink previous;
    ~Restore() { lumaweave::set_message_sink(std::move(previous)); }
  } restore{lumaweave::set_message_sink([&text, echo](const lumaweave::Message& m) {
    text += m.text;
    if (m.kind == lumaweave::Message::Kind::record) text += '\n';
    if (echo) lumaweave::write_default_message(m);
  })};
  fn();
  return text;
}

// The number after the last occurrence of `label` in log, or -1.
long numberAfter(const std::string& log, const std::string& label) {
  // The last occurrence wins: in a log with "Found matches: 120" and later "Found matches: 87",
  // the result is 87. A label followed by no digits gives 0.
  const auto at = log.rfind(label);
  if (at == std::string::npos) return -1;
  return std::strtol(log.c_str() + at + label.size(), nullptr, 10);
}

// The last meaningful line of a log, the reason of a refusal; a log record without its time,
// severity, thread and function.
std::string lastLine(const std::string& log, const std::string& skip = std::string()) {
  // Strips a record's date, time, severity, [thread] and [function] prefix, leaving the message.
  // Lines that do not match are kept whole. Empty lines and the skip line are ignored, so the
  // reason logged just before a generic closing line is reported.
  static const std::regex record(R"(^\d{4}-\d\d-\d\d [0-9:.]+ [A-Z]+ +\[\d+\] \[[^\]]*\] (.*)$)");
  std::istringstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, record)) line = m[1];
    if (!line.empty() && line != skip) last = line;
  }
  return last.empty() ? std::string("no reason given") : last;
}

std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }


void printParameters(const Result& r) {
  // Converts from detection pixels to frame pixels: calib width 640 with frame width 1280 gives
  // x2, so focal 500 prints as 1000. A zero calib width falls back to 1.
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
  // The relative rotation is printed only for exactly two cameras.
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

// For R = Ry·Rx·Rz, m(1,2) = −sin pitch, m(0,2)/m(2,2) = tan yaw·(cos pitch factor) and
// m(1,0)/m(1,1) = tan roll. The clamp keeps rounding just past ±1 out of asin; the identity gives
// (0, 0, 0).
cv::Vec3d yawPitchRoll(const cv::Mat& R) {
  cv::Mat r64;
  R.convertTo(r64, CV_64F);
  const cv::Matx33d m = r64;
  const double deg = 180 / CV_PI;
  const double pitch = std::asin(std::max(-1.0, std::min(1.0, -m(1, 2))));
  return {std::atan2(m(0, 2), m(2, 2)) * deg, pitch * deg, std::atan2(m(1, 0), m(1, 1)) * deg};
}

// Needs at least two cameras. R0ᵀ·R1 expresses camera 1's orientation in camera 0's frame.
cv::Mat relativeRotation(const std::vector<cv::detail::CameraParams>& cameras) {
  cv::Mat r0, r1;
  cameras[0].R.convertTo(r0, CV_64F);
  cameras[1].R.convertTo(r1, CV_64F);
  return r0.t() * r1;
}

// Steps run in order: read and parse settings, check the output path, open both inputs, read the
// first pair, prepare, add pairs, estimate, then save and write pictures. Nothing is written into
// output_dir before the estimation succeeds.
bool calibrate(const Options& opt, Result& result, std::string& error) {
  std::string text;
  if (!opt.settings.empty()) {
    text = readFile(opt.settings, error);
    if (!error.empty()) return false;
    if (text.empty()) {  // the calibrator would take it for "use the defaults"
      error = "bad settings in " + opt.settings + ": the file is empty";
      return false;
    }
  }
  std::unique_ptr<lumaweave::LiveCalibrator::Settings> settings;
  // Parsing runs inside the capture, so the library's messages show only with verbose. An
  // exception leaves settings null and fills error.
  captured(opt.verbose, [&] {
    try {
      settings = std::make_unique<lumaweave::LiveCalibrator::Settings>(text);
    } catch (const std::exception& e) {
      error = "bad settings in " + opt.settings + ": " + e.what();
    }
  });
  if (!settings) return false;
  // Only an existing non-folder is refused; a missing folder is created after estimation.
  if (fs::exists(opt.output_dir) && !fs::is_directory(opt.output_dir)) {
    error = "output folder is a file: " + opt.output_dir;
    return false;
  }

  Source left, right;
  // The right input is not opened when the left one fails; error holds whichever message came
  // first.
  if (!left.open(opt.left, error) || !right.open(opt.right, error)) return false;
  if (left.still() != right.still()) {
    error = "give two images, two videos or two image sequences, not one of each";
    return false;
  }
  cv::Mat l, r;
  // 0 frames are skipped before the first pair.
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
  // index is the frame number of the pair: with every 15 the ids are 0000, 0015, 0030 and so on.
  for (long index = 0;; index += opt.every) {
    char id[32];
    std::snprintf(id, sizeof id, "%04ld", index);
    // The first pair always passes; later pairs must keep the first pair's size.
    if (l.size() != size || r.size() != size) {
      error = std::string("pair ") + id + ": frame sizes differ from the first pair's " + sizeText(size);
      return false;
    }
    const std::vector<cv::Mat> pair{l, r};
    bool added = false;
    const std::string log = captured(opt.verbose, [&] { added = calib->add_frame(pair, id); });
    // Refused pairs count towards pairs_read and so towards max_pairs.
    ++result.pairs_read;
    if (added) {
      ++result.pairs_used;
      // Each number is read from the library's log; -1 means that line was not logged.
      std::printf("pair %s: keypoints %ld + %ld, matches %ld, inliers %ld\n", id,
                  numberAfter(log, "Found features for image 0: "), numberAfter(log, "Found features for image 1: "),
                  numberAfter(log, "Found matches: "), numberAfter(log, "Refined matches: "));
    } else {
      std::printf("pair %s: refused: %s\n", id, lastLine(log).c_str());
    }
    std::fflush(stdout);
    // Clones keep the preview pair independent of later reads into l and r.
    last_pair = {l.clone(), r.clone()};
    // Checked before reading, so max_pairs 1 reads exactly one pair. The loop also ends when
    // either input has no frame after skipping every−1 frames.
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

  // Only a successful estimation writes anything.
  std::error_code ec;
  fs::create_directories(opt.output_dir, ec);
  if (ec) {
    error = "cannot create output folder " + opt.output_dir + ": " + ec.message();
    return false;
  }
  const fs::path out(opt.output_dir);
  // A cameras_calib path from the settings is used as given; otherwise camera_params.yml goes into
  // the output folder.
  result.params_path = settings->camera_params.empty() ? (out / "camera_params.yml").string() : settings->camera_params;
  bool saved = false;
  captured(opt.verbose, [&] { saved = calib->save(result.params_path); });
  // Reloading the saved file fills result.cameras and calib_size; a file that cannot be read back
  // counts as a write failure.
  if (!saved || !lumaweave::load_camera_params(result.params_path, result.cameras, result.calib_size)) {
    error = "cannot write the camera parameter file " + result.params_path;
    return false;
  }

  cv::Mat preview;
  bool previewed = false;
  // The preview stitches the last pair read using the new parameters.
  const std::string preview_log = captured(opt.verbose, [&] { previewed = calib->evaluate(last_pair, preview); });
  if (!previewed) {
    error = "cannot stitch the preview: " + lastLine(preview_log);
    return false;
  }
  std::vector<std::pair<std::string, cv::Mat>> pictures{{"pooled_matches.png", pooled},
                                                         {"visual_coverage.png", calib->visual_coverage("")},
                                                         {"preview.png", preview}};
  // Adds one picture per frame id known to the calibrator, for those that have a match picture; an
  // empty picture anywhere fails the write loop below.
  for (const std::string& id : calib->frames()) {
    cv::Mat picture;
    if (calib->visual_matches(id, picture)) pictures.emplace_back("visual_matches_" + id + ".png", picture);
  }
  for (const auto& p : pictures) {
    const std::string path = (out / p.first).string();
    if (p.second.empty() || !cv::imwrite(path, p.second)) {
      error = "cannot write " + path;
      return false;
    }
  }
  std::printf("wrote %s, preview.png, visual_coverage.png, pooled_matches.png and %zu visual_matches_*.png into %s\n",
              result.params_path.c_str(), calib->frames().size(), opt.output_dir.c_str());
  printParameters(result);
  return true;
}

}  // namespace lwcal
