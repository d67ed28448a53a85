// The blenders on the device against the same kernels run by the CPU launcher. The backend is
// chosen once per process, so the CPU result comes from a child process on the emulated backend.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "blend/blend_scene.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_blenders.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;

namespace {

constexpr const char* kOutVar = "LUMAWEAVE_BLEND_PARITY_OUT";

// Multi-band with both weight types and a hard cut, on a real pair with a wavy seam and an
// exposure step, on a non-null stream.
std::vector<cv::Mat> blendAll() {
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(640, 400), true, 1.2);
  std::vector<cv::Mat> out;
  lc::Stream stream;
  const lc::GpuMat in0(p.images[0]), in1(p.images[1]);
  std::vector<cv::Ptr<lumaweave::FastBlender>> blenders = {cv::makePtr<lumaweave::FastMultiBandBlender>(5, CV_32F),
                                                           cv::makePtr<lumaweave::FastMultiBandBlender>(5, CV_16S),
                                                           cv::makePtr<lumaweave::SimpleBlender>(2)};
  for (auto& b : blenders) {
    b->prepare(p.corners, p.sizes, p.gpuMasks());
    lc::GpuMat dst(p.area.size(), CV_8UC3, cv::Scalar::all(0));
    b->feed(0, in0, stream);
    b->feed(1, in1, stream);
    b->blend(dst, stream);
    stream.waitForCompletion();
    cv::Mat m;
    dst.download(m);
    out.push_back(m);
  }
  return out;
}

}  // namespace

// Run by the parity case below in a child process; does nothing on its own.
TEST(BlendParityReference, WriteWhenAsked) {
  const char* out = std::getenv(kOutVar);
  if (!out) GTEST_SKIP() << "writes the CPU reference of BlendParity.DeviceEqualsCpuLauncher when that case asks";
  const std::vector<cv::Mat> results = blendAll();
  cv::FileStorage fs(out, cv::FileStorage::WRITE);
  fs << "results" << results;
}

TEST(BlendParity, DeviceEqualsCpuLauncher) {
  if (lc::activeBackend() != lc::Backend::Cuda)
    GTEST_SKIP() << "no CUDA device (backend '" << lc::backendName(lc::activeBackend())
                 << "'): blender host-vs-CUDA parity NOT checked";
  const std::string ref = lwtest::tempDir("blend_parity") + "/cpu.yml";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string("LUMAWEAVE_BACKEND=emulated ") + kOutVar + "='" + ref + "' '" + self +
                          "' --gtest_filter=BlendParityReference.WriteWhenAsked > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<cv::Mat> cpu;
  cv::FileStorage fs(ref, cv::FileStorage::READ);
  fs["results"] >> cpu;
  const std::vector<cv::Mat> gpu = blendAll();
  ASSERT_EQ(cpu.size(), gpu.size());
  // The kernels keep products and sums apart (no fused multiply-add) and divide exactly, so the
  // device gives the CPU's result.
  const char* names[] = {"multi-band 32F", "multi-band 16S", "simple"};
  for (std::size_t i = 0; i < gpu.size(); ++i) EXPECT_EQ(lwtest::maxAbsDiff(gpu[i], cpu[i]), 0) << names[i];
}
