/*
 * Supplies test material and helpers shared by the suites. A process-wide gtest environment, when
 * LUMAWEAVE_BACKEND asks for cuda, tries to obtain that backend and ends the process with the skip
 * code if it cannot. The other functions give paths into the opencv-doc data folder, a photo read
 * from it, a fresh per-test temporary folder, an exact element-wise comparison, synthetic remap
 * tables and a tolerance picked by the active backend. dataPath and sceneImage report missing data
 * as a non-fatal failure and still return something, so the calling test keeps running.
 */
#include "support/scene.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lumaweave/cuda/runtime.hpp"

namespace lwtest {

namespace {

// Every suite also runs with LUMAWEAVE_BACKEND=cuda in the CUDA build (label cuda-parity): where
// that backend cannot be had, the run says so and ends with exit code 77, which CTest reports as
// skipped (a skip in a global environment would be counted as passed).
constexpr int kSkipExitCode = 77;
class BackendEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Only then: the choice is made once per process, and some tests make it themselves.
    const char* want = std::getenv("LUMAWEAVE_BACKEND");
    if (!want || std::string(want) != "cuda") return;
    try {
      // Called only for its exception: a backend that cannot be had surfaces as the cv::Exception
      // caught below.
      lumaweave::cuda::activeBackend();
    } catch (const cv::Exception& e) {
      std::printf("SKIPPED: backend not available here, NOT checked: %s\n", e.err.c_str());
      std::fflush(stdout);
      std::exit(kSkipExitCode);
    }
  }
};

::testing::Environment* const g_backend_environment = ::testing::AddGlobalTestEnvironment(new BackendEnvironment);

}  // namespace

std::string dataPath(const std::string& name) {
  const std::string p = std::string(LUMAWEAVE_OPENCV_DATA) + "/" + name;
  // Only records a failure; the path is returned anyway, so the caller's read fails next.
  if (!std::filesystem::exists(p)) ADD_FAILURE() << "missing test data " << p << " (install opencv-doc)";
  return p;
}

cv::Mat sceneImage(cv::Size size) {
  cv::Mat img = cv::imread(dataPath("leuvenA.jpg"), cv::IMREAD_COLOR);
  if (img.empty()) {
    ADD_FAILURE() << "cannot read leuvenA.jpg";
    // Keeps the caller going with a black image of the asked size, or 64x48 when no size was given
    // (area 0).
    return cv::Mat(size.area() ? size : cv::Size(64, 48), CV_8UC3, cv::Scalar::all(0));
  }
  // A zero-area size, the default, keeps the photo at its own size.
  if (size.area() && size != img.size()) cv::resize(img, img, size, 0, 0, cv::INTER_AREA);
  return img;
}

std::string tempDir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = tag;
  // Outside a running test current_test_info is null, and then the tag alone names the folder; tag
  // "stress" in PipelineStress.X gives "stress_PipelineStress_X".
  if (info) name += std::string("_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  const std::filesystem::path dir = std::filesystem::path(LUMAWEAVE_TEST_TMP) / name;
  // Removing first means the folder is empty even when an earlier run left files there.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  // A shape or type mismatch counts as infinitely different, so any tolerance check on it fails.
  if (a.size() != b.size() || a.type() != b.type()) return INFINITY;
  if (a.empty()) return 0;
  cv::Mat a64, b64;
  // Doubles avoid the saturation of 8-bit subtraction, and reshape(1) below folds channels into
  // columns so NORM_INF covers every channel.
  a.convertTo(a64, CV_64F);
  b.convertTo(b64, CV_64F);
  return cv::norm(a64.reshape(1), b64.reshape(1), cv::NORM_INF);
}

void testMaps(cv::Size src_size, cv::Size dst_size, cv::Mat& xmap, cv::Mat& ymap) {
  xmap.create(dst_size, CV_32FC1);
  ymap.create(dst_size, CV_32FC1);
  const double a = 0.2, s = 1.15;
  const double cx = dst_size.width / 2.0, cy = dst_size.height / 2.0;
  for (int y = 0; y < dst_size.height; ++y)
    for (int x = 0; x < dst_size.width; ++x) {
      // Offsets from the destination centre are scaled by 1.15 and then rotated by 0.2 rad. For a
      // 100-wide destination, x = 0 gives u = -57.5, which reaches past a same-sized source. The
      // 0.37 and -0.21 shifts keep positions off whole pixels.
      const double u = (x - cx) * s, v = (y - cy) * s;
      xmap.at<float>(y, x) = float(std::cos(a) * u - std::sin(a) * v + src_size.width / 2.0 + 0.37);
      ymap.at<float>(y, x) = float(std::sin(a) * u + std::cos(a) * v + src_size.height / 2.0 - 0.21);
    }
}

double kernelTolerance(double kernel_tol) {
  return lumaweave::cuda::activeBackend() == lumaweave::cuda::Backend::Host ? 0.0 : kernel_tol;
}

}  // namespace lwtest
