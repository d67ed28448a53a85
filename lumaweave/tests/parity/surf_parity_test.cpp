// SURF on the device against the same kernels run by the CPU launcher. The backend is chosen
// once per process, so the CPU result comes from a child process on the emulated backend.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "lumaweave/cuda.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;

namespace {

constexpr const char* kOutVar = "LUMAWEAVE_SURF_PARITY_OUT";

void detect(std::vector<cv::KeyPoint>& kps, cv::Mat& desc) {
  const cv::Mat grey = cv::imread(lwtest::dataPath("graf1.png"), cv::IMREAD_GRAYSCALE);
  auto surf = lc::SURF_CUDA::create(200, 4, 2, false, 0.01f, false);
  lc::GpuMat d;
  (*surf)(lc::GpuMat(grey), lc::GpuMat(), kps, d);
  d.download(desc);
}

}  // namespace

// Run by the parity case below in a child process; does nothing on its own.
TEST(SurfParityReference, WriteWhenAsked) {
  const char* out = std::getenv(kOutVar);
  if (!out) GTEST_SKIP() << "writes the CPU reference of SurfParity.DeviceEqualsCpuLauncher when that case asks";
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  detect(kps, desc);
  cv::FileStorage fs(out, cv::FileStorage::WRITE);
  cv::write(fs, "keypoints", kps);
  fs << "descriptors" << desc;
}

TEST(SurfParity, DeviceEqualsCpuLauncher) {
  if (lc::activeBackend() != lc::Backend::Cuda)
    GTEST_SKIP() << "no CUDA device (backend '" << lc::backendName(lc::activeBackend())
                 << "'): SURF host-vs-CUDA parity NOT checked";
  const std::string ref = lwtest::tempDir("surf_parity") + "/cpu.yml";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string("LUMAWEAVE_BACKEND=emulated ") + kOutVar + "='" + ref + "' '" + self +
                          "' --gtest_filter=SurfParityReference.WriteWhenAsked > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<cv::KeyPoint> cpu_kps, kps;
  cv::Mat cpu_desc, desc;
  cv::FileStorage fs(ref, cv::FileStorage::READ);
  cv::read(fs["keypoints"], cpu_kps);
  fs["descriptors"] >> cpu_desc;
  detect(kps, desc);

  // The device may fuse multiply-adds the CPU rounds separately: the same keypoints within a
  // hair, the same descriptors within float noise, a few borderline maxima either way.
  ASSERT_GT(cpu_kps.size(), 100u);
  EXPECT_NEAR(double(kps.size()), double(cpu_kps.size()), 0.02 * double(cpu_kps.size()));
  int same = 0;
  for (std::size_t i = 0; i < kps.size(); ++i) {
    for (std::size_t j = 0; j < cpu_kps.size(); ++j) {
      if (cv::norm(kps[i].pt - cpu_kps[j].pt) < 0.05 && std::abs(kps[i].size - cpu_kps[j].size) < 0.05f &&
          kps[i].class_id == cpu_kps[j].class_id) {
        ++same;
        EXPECT_LT(cv::norm(desc.row(int(i)), cpu_desc.row(int(j)), cv::NORM_INF), 1e-3) << i;
        break;
      }
    }
  }
  EXPECT_GE(same, int(0.97 * double(cpu_kps.size())));
}
