// The exposure GPU helpers on the device against the same kernels run by the CPU launcher. The
// backend is chosen once per process, so the CPU result comes from a child process on the
// emulated backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_compensator.hpp"
#include "support/exposure_pair.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;

namespace {

constexpr const char* kOutVar = "LUMAWEAVE_COMPENSATOR_PARITY_OUT";

cv::Mat down(const lc::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// Block gain map of a real pair applied to a frame, the frame's intensity, and the block
// statistics of the pair's 32 x 32 blocks, all on the active backend.
void compute(cv::Mat& multiplied, cv::Mat& magnitude, cv::Mat& I, cv::Mat& N, cv::Mat& skip) {
  const lwtest::ExposurePair p =
      lwtest::exposurePair(lwtest::sceneImage(cv::Size(640, 480)), cv::Size(400, 300), 240, cv::Scalar(1.2, 1.3, 1.4));
  lumaweave::BlocksGainCompensator c;
  c.feed(p.corners, p.images, p.masks);
  std::vector<cv::UMat> maps;
  c.gain_maps(maps);
  const cv::Mat frame = lwtest::sceneImage(cv::Size(960, 540));
  cv::Mat stretched;
  cv::resize(maps[1], stretched, frame.size(), 0, 0, cv::INTER_LINEAR);
  lc::GpuMat img(frame);
  cudaMultiply(img, lc::GpuMat(stretched), img);
  multiplied = down(img);
  lc::GpuMat mag;
  cudaMagnitude(lc::GpuMat(frame), mag);
  magnitude = down(mag);

  cv::Mat locations;
  std::vector<lc::GpuMat> images, masks;
  for (int k = 0; k < 2; ++k) {
    lc::GpuMat intensity, mask(p.masks[std::size_t(k)].getMat(cv::ACCESS_READ));
    cudaMagnitude(lc::GpuMat(p.images[std::size_t(k)].getMat(cv::ACCESS_READ)), intensity);
    const cv::Size size = intensity.size();
    const cv::Size per((size.width + 31) / 32, (size.height + 31) / 32);
    const int w = (size.width + per.width - 1) / per.width, h = (size.height + per.height - 1) / per.height;
    for (int by = 0; by < per.height; ++by)
      for (int bx = 0; bx < per.width; ++bx) {
        const cv::Rect r(cv::Point(bx * w, by * h),
                         cv::Point(std::min(bx * w + w, size.width), std::min(by * h + h, size.height)));
        const cv::Point corner = p.corners[std::size_t(k)] + r.tl();
        locations.push_back(cv::Mat(cv::Vec4i(corner.x, corner.y, r.width, r.height)).reshape(1, 1));
        images.push_back(intensity(r));
        masks.push_back(mask(r));
      }
  }
  lc::GpuMat gI, gN, gskip;
  cudaBlockOverlapIntensity(lc::GpuMat(locations), images, masks, gI, gN, gskip);
  I = down(gI);
  N = down(gN);
  skip = down(gskip);
}

}  // namespace

// Run by the parity case below in a child process; does nothing on its own.
TEST(CompensatorParityReference, WriteWhenAsked) {
  const char* out = std::getenv(kOutVar);
  if (!out) GTEST_SKIP() << "writes the CPU reference of CompensatorParity.DeviceEqualsCpuLauncher when that case asks";
  cv::Mat multiplied, magnitude, I, N, skip;
  compute(multiplied, magnitude, I, N, skip);
  cv::FileStorage fs(out, cv::FileStorage::WRITE);
  fs << "multiplied" << multiplied << "magnitude" << magnitude << "I" << I << "N" << N << "skip" << skip;
}

TEST(CompensatorParity, DeviceEqualsCpuLauncher) {
  if (lc::activeBackend() != lc::Backend::Cuda)
    GTEST_SKIP() << "no CUDA device (backend '" << lc::backendName(lc::activeBackend())
                 << "'): exposure helpers host-vs-CUDA parity NOT checked";
  const std::string ref = lwtest::tempDir("compensator_parity") + "/cpu.yml.gz";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string("LUMAWEAVE_BACKEND=emulated ") + kOutVar + "='" + ref + "' '" + self +
                          "' --gtest_filter=CompensatorParityReference.WriteWhenAsked > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  cv::Mat multiplied, magnitude, I, N, skip;
  cv::FileStorage fs(ref, cv::FileStorage::READ);
  fs["multiplied"] >> multiplied;
  fs["magnitude"] >> magnitude;
  fs["I"] >> I;
  fs["N"] >> N;
  fs["skip"] >> skip;
  cv::Mat dm, dmag, dI, dN, dskip;
  compute(dm, dmag, dI, dN, dskip);
  // Products and roots are correctly rounded on both, sums run in the same order in double.
  EXPECT_EQ(lwtest::maxAbsDiff(dm, multiplied), 0);
  EXPECT_EQ(lwtest::maxAbsDiff(dmag, magnitude), 0);
  EXPECT_EQ(lwtest::maxAbsDiff(dN, N), 0);
  EXPECT_EQ(lwtest::maxAbsDiff(dskip, skip), 0);
  EXPECT_LE(lwtest::maxAbsDiff(dI, I), 1e-4);
}
