// lumaweave-undistort: undoes lens distortion of one image with the device-layer warper.
//   lumaweave-undistort [IMAGE CAMERA_INFO OUTPUT.png]
// CAMERA_INFO is a JSON camera info (.json) or an OpenCV storage file (.yml/.xml). Without
// arguments it undistorts a real chessboard photo from opencv-doc with that camera's calibration.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "cli_args.hpp"
#include "cli_console.hpp"
#include "cli_output.hpp"
#include "lumaweave/camera_params.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_warpers.hpp"

namespace {

// Returns true when suffix is the tail of s, e.g. "cam.json" (8 chars) against ".json" (5)
// compares from offset 3. The size test comes first, so a shorter s never yields a negative
// offset. The match is case-sensitive, and an empty suffix always matches.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Passed to lwapps::finish, which handles every parse result other than kRun.
const char* const kHelp =
    "usage: lumaweave-undistort [IMAGE CAMERA_INFO OUTPUT.png]\n"
    "\n"
    "Undoes the lens distortion of IMAGE with the device-layer warper and writes OUTPUT (under a\n"
    "temporary name until finished; never over the image). CAMERA_INFO is a JSON camera info\n"
    "(.json) or an OpenCV storage file (.yml/.xml). Without arguments it undistorts a real\n"
    "chessboard photo from opencv-doc with that camera's calibration into undistorted.png.\n"
    "  --help, --version\n";

int main(int argc, char** argv) {
  const std::string name = "lumaweave-undistort";
  lwapps::setProgram(name);
  lwapps::CommandLine cl(name, {});
  const auto status = cl.parse(argc, argv);
  if (status != lwapps::CommandLine::kRun) return lwapps::finish(cl, status, name, kHelp);
  const std::vector<std::string>& pos = cl.positional();
  // Only zero or exactly three positional names are accepted. Anything else exits with status 2
  // and reports the count, e.g. "got 2 names".
  if (!pos.empty() && pos.size() != 3)
    return lwapps::fail(name, "expected IMAGE CAMERA_INFO OUTPUT.png, got " + std::to_string(pos.size()) +
                                  " names (see --help)", 2);
  // Build-time data directory, used only when no names are given.
  const std::string data = LUMAWEAVE_OPENCV_DATA;
  const std::string image_path = pos.size() == 3 ? pos[0] : data + "/left01.jpg";
  const std::string info_path = pos.size() == 3 ? pos[1] : data + "/left_intrinsics.yml";
  const std::string out_path = pos.size() == 3 ? pos[2] : "undistorted.png";
  std::string error;
  // Runs before any image work, with the image and camera-info paths as the inputs the output is
  // checked against.
  if (!lwapps::checkOutput(out_path, {image_path, info_path}, false, error)) return lwapps::fail(name, error);
  if (!cv::haveImageWriter(out_path))
    return lwapps::fail(name, "cannot write " + out_path + ": not an image file name OpenCV can write");
  // The result goes to output.temp() and replaces out_path only when commit succeeds. An early
  // return therefore leaves out_path as it was.
  lwapps::PendingFile output(out_path);
  if (!output.create(error)) return lwapps::fail(name, error);

  try {
    cv::Mat image;
    {
      // The quiet scope ends right after imread, so it covers only the read.
      const lwapps::QuietOpenCV quiet;
      image = cv::imread(image_path, cv::IMREAD_COLOR);
    }
    // imread signals failure with an empty Mat, not an exception.
    if (image.empty()) {
      std::fprintf(stderr, "lumaweave-undistort: error: cannot read image %s\n", image_path.c_str());
      return 1;
    }
    cv::Mat K, D;
    cv::Size size;
    // The loader is chosen by extension alone: "info.json" goes to the JSON loader, while
    // "info.JSON" or "info.yml" go to the OpenCV storage loader.
    const bool loaded = endsWith(info_path, ".json") ? lumaweave::load_camera_info_json(info_path, K, D, size)
                                                     : lumaweave::load_camera_info(info_path, K, D, size);
    // Only K's shape is checked here; D is passed to the warper as loaded.
    if (!loaded || K.size() != cv::Size(3, 3)) {
      std::fprintf(stderr, "lumaweave-undistort: error: cannot load camera info from %s\n", info_path.c_str());
      return 1;
    }
    // A zero-area size means the camera info carries no size, and the check is skipped. Info for
    // 1920x1080 with a 1280x720 image is rejected.
    if (size.area() > 0 && size != image.size()) {
      std::fprintf(stderr, "lumaweave-undistort: error: camera info is for %dx%d, image is %dx%d\n", size.width, size.height,
                   image.cols, image.rows);
      return 1;
    }

    lumaweave::UndistortWarper warper(cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    // Builds the warp for this image size once; the returned region is only printed.
    const cv::Rect roi = warper.prepare(image.size(), K, D);
    // The upload to src happens before t0, so the timing excludes it.
    lumaweave::cuda::GpuMat src(image), dst;
    const auto t0 = std::chrono::steady_clock::now();
    const int runs = 50;
    for (int i = 0; i < runs; ++i) warper.warp(src, dst);
    // Total elapsed time divided by runs, e.g. 25 ms over 50 warps prints 0.500 ms. The image that
    // is saved is dst from the last run.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
    cv::Mat out;
    dst.download(out);
    // The write targets the temporary name; on failure commit is never reached.
    if (!cv::imwrite(output.temp(), out)) return lwapps::fail(name, "cannot write " + out_path);
    if (!output.commit(error)) return lwapps::fail(name, error);
    std::printf("backend: %s\n", lumaweave::cuda::backendName(lumaweave::cuda::activeBackend()));
    std::printf("undistorted %s (%dx%d) with %s\n", image_path.c_str(), image.cols, image.rows, info_path.c_str());
    std::printf("valid region: %d,%d %dx%d\n", roi.x, roi.y, roi.width, roi.height);
    std::printf("warp: %.3f ms per frame\n", ms);
    std::printf("wrote %s\n", out_path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumaweave-undistort: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
