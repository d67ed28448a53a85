// The C++ side of the binding's tests: a synthetic rig written to files, and the library's own
// results on given inputs, so that the Python module can be compared with them in the same run.
//
//   lw_py_reference rig DIR WIDTH HEIGHT           camera files, PNG pairs, two videos, settings
//   lw_py_reference views DIR                      four 480x360 views of leuvenA.jpg (a level pan)
//   lw_py_reference stitch SETTINGS LEFT RIGHT OUT.png
//   lw_py_reference surf IMAGE HESSIAN OUT.yml
//   lw_py_reference calibrate SETTINGS OUT.yml LEFT RIGHT [LEFT RIGHT ...]
//   lw_py_reference detailed OUT.png N IMAGE... [FLAG...]
//   lw_py_reference simple OUT.png N IMAGE... [FLAG...]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "lumaweave/detailed_stitcher.hpp"
#include "lumaweave/image_stitcher.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "lumaweave/surf.hpp"
#include "pano_views.hpp"
#include "rig_synth.hpp"

namespace fs = std::filesystem;

namespace {

// Prints to stderr with the tool's prefix and returns 1, so callers can return fail(...) as the
// process exit status.
int fail(const std::string& message) {
  std::fprintf(stderr, "lw_py_reference: %s\n", message.c_str());
  return 1;
}

// An unopenable path yields an empty string, not an error.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns an empty Mat if either image cannot be read from the data directory.
cv::Mat scene(const char* a, const char* b) {
  const std::string data = LUMAWEAVE_OPENCV_DATA;
  cv::Mat parts[2];
  const char* names[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    const cv::Mat img = cv::imread(data + "/" + names[i], cv::IMREAD_COLOR);
    if (img.empty()) return cv::Mat();
    // Each image is scaled to 600 rows, with the width found by integer division, e.g. 800x640
    // becomes 750x600 (800*600/640); hconcat needs both parts to have equal rows.
    cv::resize(img, parts[i], cv::Size(img.cols * 600 / img.rows, 600), 0, 0, cv::INTER_AREA);
  }
  cv::Mat out;
  cv::hconcat(parts[0], parts[1], out);
  return out;
}

// Three scenes, each a PNG pair and 15 video frames; the lens, the true calibration and the
// settings of both classes.
int rig(const std::string& dir, int width, int height) {
  fs::create_directories(dir);
  lwrig::RigSetup setup;
  setup.frame_size = cv::Size(width, height);
  const lwrig::Rig r(setup);
  std::string info, params;
  if (!r.write_files(dir, info, params)) return fail("cannot write the camera files");
  // Each row names the two images of one scene, and the loop below reads exactly three rows.
  const char* names[][2] = {{"leuvenA.jpg", "leuvenB.jpg"}, {"building.jpg", "graf1.png"}, {"aero1.jpg", "stuff.jpg"}};
  cv::VideoWriter cams[2];
  for (int i = 0; i < 2; ++i) {
    const std::string path = dir + "/camera" + std::to_string(i) + ".avi";
    // Frames written later must have this size to be accepted by the writer.
    if (!cams[i].open(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, setup.frame_size))
      return fail("cannot write " + path);
  }
  // Each scene's two views are saved as a PNG pair and also written 15 times to that camera's
  // video, so each video holds 45 frames with the scenes in order.
  for (int s = 0; s < 3; ++s) {
    const cv::Mat img = scene(names[s][0], names[s][1]);
    if (img.empty()) return fail("cannot read the opencv-doc scenes");
    std::vector<cv::Mat> views;
    r.render(img, views);
    for (int i = 0; i < 2; ++i) {
      cv::imwrite(dir + "/pair" + std::to_string(s) + "_" + std::to_string(i) + ".png", views[i]);
      for (int k = 0; k < 15; ++k) cams[i].write(views[i]);
    }
  }
  // The JSON is assembled by hand and info and params go in unescaped, so they must contain
  // nothing that JSON would need escaped.
  std::ofstream(dir + "/stitch.json") << "{\"cameras_info\": \"" << info << "\", \"cameras_calib\": \"" << params
                                      << "\", \"warping_mode\": \"spherical\"}\n";
  // Unlike stitch.json, cameras_calib here names DIR/calibrated.yml rather than the true
  // parameters.
  std::ofstream(dir + "/calibrate.json") << "{\"cameras_info\": \"" << info << "\", \"cameras_calib\": \"" << dir
                                         << "/calibrated.yml\", \"detect_scale\": 0.5, \"hessian_thresh\": 100}\n";
  return 0;
}

int views(const std::string& dir) {
  fs::create_directories(dir);
  const cv::Mat photo = cv::imread(std::string(LUMAWEAVE_OPENCV_DATA) + "/leuvenA.jpg");
  if (photo.empty()) return fail("cannot read leuvenA.jpg");
  const lwrig::PanoViews views(photo);
  for (size_t i = 0; i < views.views().size(); ++i)
    if (!cv::imwrite(dir + "/view" + std::to_string(i) + ".png", views.views()[i])) return fail("cannot write views");
  return 0;
}

int stitch(const std::string& settings, const std::string& left, const std::string& right, const std::string& out) {
  // Settings are parsed from the file's text, and prepare is given the left frame's size before
  // process is called.
  lumaweave::LiveStitcher st{lumaweave::LiveStitcher::Settings(readText(settings))};
  const cv::Mat l = cv::imread(left), r = cv::imread(right);
  if (l.empty() || r.empty()) return fail("cannot read the frames");
  st.prepare(l.size(), false);
  std::vector<lumaweave::cuda::GpuMat> frames{lumaweave::cuda::GpuMat(l), lumaweave::cuda::GpuMat(r)};
  lumaweave::cuda::GpuMat pano;
  if (!st.process(frames, pano)) return fail("process refused the frames");
  cv::Mat host;
  // The panorama is brought to host memory because imwrite takes a host image.
  pano.download(host);
  return cv::imwrite(out, host) ? 0 : fail("cannot write " + out);
}

int surf(const std::string& image, double hessian, const std::string& out) {
  const cv::Mat img = cv::imread(image, cv::IMREAD_GRAYSCALE);
  if (img.empty()) return fail("cannot read " + image);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  lumaweave::SURF::create(hessian)->detectAndCompute(img, cv::noArray(), keypoints, descriptors);
  // One row per keypoint: x, y, size, angle, response, octave, class_id.
  cv::Mat rows(int(keypoints.size()), 7, CV_64F);
  for (int i = 0; i < rows.rows; ++i) {
    const cv::KeyPoint& k = keypoints[i];
    const double v[7] = {k.pt.x, k.pt.y, k.size, k.angle, k.response, double(k.octave), double(k.class_id)};
    for (int j = 0; j < 7; ++j) rows.at<double>(i, j) = v[j];
  }
  // Both matrices are stored under fixed names, and the file is completed when fs is destroyed on
  // return.
  cv::FileStorage fs(out, cv::FileStorage::WRITE);
  fs << "keypoints" << rows << "descriptors" << descriptors;
  return 0;
}

int calibrate(const std::string& settings, const std::string& out, const std::vector<std::string>& frames) {
  lumaweave::LiveCalibrator cal{lumaweave::LiveCalibrator::Settings(readText(settings))};
  // Paths are taken as left/right pairs, and a trailing unpaired path is dropped: five paths give
  // pairs 0 and 1 and ignore the fifth.
  for (size_t i = 0; i + 1 < frames.size(); i += 2) {
    char id[32];
    // Ids are the pair index zero-padded to four digits, e.g. pair 3 gets "0003"; unreadable
    // images go in as empty Mats.
    std::snprintf(id, sizeof id, "%04zu", i / 2);
    cal.add_frame({cv::imread(frames[i]), cv::imread(frames[i + 1])}, id);
  }
  cv::Mat pooled;
  if (!cal.estimate(pooled)) return fail("estimate failed");
  return cal.save(out) ? 0 : fail("cannot save " + out);
}

int offline(bool detailed, const std::string& out, int argc, char** argv) {
  // argv here starts at N, so argv[1..N] are images; a non-numeric N gives 0, so no images are
  // read and all remaining arguments become flags.
  const int n = std::atoi(argv[0]);
  std::vector<cv::Mat> images;
  // If N exceeds the remaining arguments, only the available ones are read.
  for (int i = 1; i <= n && i < argc; ++i) images.push_back(cv::imread(argv[i]));
  // A program name comes first so Settings receives an argv-style list with flags from index 1.
  std::vector<char*> flags{const_cast<char*>("lw_py_reference")};
  for (int i = n + 1; i < argc; ++i) flags.push_back(argv[i]);
  // Every OpenCV stage on this thread with a fresh generator: the same result as the test's.
  cv::setNumThreads(0);
  cv::setRNGSeed(0);
  cv::Mat pano;
  bool ok;
  if (detailed) {
    ok = lumaweave::DetailedStitcher(lumaweave::DetailedStitcher::Settings(int(flags.size()), flags.data()))
             .Stitch(images, pano);
  } else {
    ok = lumaweave::ImageStitcher(lumaweave::ImageStitcher::Settings(int(flags.size()), flags.data()))
             .Stitch(images, pano);
  }
  if (!ok) return fail("stitch failed");
  return cv::imwrite(out, pano) ? 0 : fail("cannot write " + out);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing subcommand becomes the empty string, matching nothing and falling through to the
  // usage message.
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    // Each subcommand runs only with its exact argument count, or a minimum for the variadic ones;
    // any other count falls through to usage.
    if (cmd == "rig" && argc == 5) return rig(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (cmd == "views" && argc == 3) return views(argv[2]);
    if (cmd == "stitch" && argc == 6) return stitch(argv[2], argv[3], argv[4], argv[5]);
    if (cmd == "surf" && argc == 5) return surf(argv[2], std::atof(argv[3]), argv[4]);
    // At least one left/right pair is required, hence argc >= 6.
    if (cmd == "calibrate" && argc >= 6) return calibrate(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
    // offline gets argv from N onward with argc reduced to match, e.g. "simple out.png 2 a.jpg
    // b.jpg F" gives 4 entries: 2, a.jpg, b.jpg, F.
    if ((cmd == "detailed" || cmd == "simple") && argc >= 5) return offline(cmd == "detailed", argv[2], argc - 3, argv + 3);
  } catch (const std::exception& e) {
    // An exception from any subcommand becomes a message and exit status 1.
    return fail(e.what());
  }
  return fail("usage: see the head of reference.cpp");
}
