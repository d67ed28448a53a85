// The exposure GPU helpers against the CPU: the gain map multiply against BlocksCompensator::apply,
// the intensity against the CPU measure, the block statistics against the CPU statistics of the
// same blocks; their checks and their process-ending assertions.
#include <gtest/gtest.h>

#include <cmath>

#include "exposure/overlap_statistics.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_compensator.hpp"
#include "support/exposure_pair.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;
namespace lw = lumaweave;

namespace {

cv::Mat down(const lc::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

lwtest::ExposurePair realPair() {
  return lwtest::exposurePair(lwtest::sceneImage(cv::Size(640, 480)), cv::Size(400, 300), 240,
                              cv::Scalar(1.2, 1.3, 1.4));
}

// The blocks of a pair as the block compensators cut them: locations (x, y, width, height in the
// common frame), and per block its sub-image and sub-mask.
struct Blocks {
  cv::Mat locations;  // CV_32SC1, n x 4
  std::vector<cv::Point> corners;
  std::vector<cv::Rect> rects;
  std::vector<int> image_of;
};
Blocks cut(const lwtest::ExposurePair& p, cv::Size block) {
  Blocks b;
  for (int k = 0; k < 2; ++k) {
    const cv::Size size = p.images[std::size_t(k)].size();
    const cv::Size per((size.width + block.width - 1) / block.width, (size.height + block.height - 1) / block.height);
    const int w = (size.width + per.width - 1) / per.width, h = (size.height + per.height - 1) / per.height;
    for (int by = 0; by < per.height; ++by)
      for (int bx = 0; bx < per.width; ++bx) {
        const cv::Point tl(bx * w, by * h);
        const cv::Rect r(tl, cv::Point(std::min(tl.x + w, size.width), std::min(tl.y + h, size.height)));
        const cv::Point corner = p.corners[std::size_t(k)] + tl;
        b.rects.push_back(r);
        b.corners.push_back(corner);
        b.image_of.push_back(k);
        b.locations.push_back(cv::Mat(cv::Vec4i(corner.x, corner.y, r.width, r.height)).reshape(1, 1));
      }
  }
  return b;
}

}  // namespace

// On the device, the map stretched to the image and multiplied in place gives what the CPU apply
// gives, within one grey level (the stretch may round differently); with the same stretched map,
// exactly.
TEST(CompensatorGpu, MultiplyEqualsBlocksApply) {
  lwtest::ExposurePair p = realPair();
  lw::BlocksGainCompensator c;
  c.feed(p.corners, p.images, p.masks);
  std::vector<cv::UMat> maps;
  c.gain_maps(maps);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    cv::Mat expected = p.images[std::size_t(k)].getMat(cv::ACCESS_READ).clone();
    c.apply(k, p.corners[std::size_t(k)], expected, cv::noArray());

    lc::GpuMat img(p.images[std::size_t(k)].getMat(cv::ACCESS_READ)), map(maps[std::size_t(k)].getMat(cv::ACCESS_READ)),
        stretched;
    lc::resize(map, stretched, img.size(), 0, 0, cv::INTER_LINEAR);
    cudaMultiply(img, stretched, img);  // in place
    EXPECT_LE(lwtest::maxAbsDiff(down(img), expected), 1);

    cv::Mat host_stretched;
    cv::resize(maps[std::size_t(k)], host_stretched, img.size(), 0, 0, cv::INTER_LINEAR);
    lc::GpuMat out;
    cudaMultiply(lc::GpuMat(p.images[std::size_t(k)].getMat(cv::ACCESS_READ)), lc::GpuMat(host_stretched), out);
    EXPECT_EQ(lwtest::maxAbsDiff(down(out), expected), 0);
  }
}

// Rounds half to even and saturates as the CPU does; a larger map is fine (it covers the image).
TEST(CompensatorGpu, MultiplyRoundsAndSaturates) {
  const cv::Mat img(3, 4, CV_8UC3, cv::Scalar(1, 3, 200));
  cv::Mat gain(5, 6, CV_32FC1, cv::Scalar(0.5f));
  gain.at<float>(1, 1) = 2.f;
  lc::GpuMat out;
  cudaMultiply(lc::GpuMat(img), lc::GpuMat(gain), out);
  const cv::Mat r = down(out);
  EXPECT_EQ(r.size(), img.size());
  EXPECT_EQ(r.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 2, 100));  // 0.5 -> 0, 1.5 -> 2
  EXPECT_EQ(r.at<cv::Vec3b>(1, 1), cv::Vec3b(2, 6, 255));
}

// A map that does not cover the image, or is not float, is refused before any pixel is read or
// written; a three-channel map ends the process with the assertion's text.
TEST(CompensatorGpu, MultiplyChecksTheMap) {
  const cv::Mat host(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  lc::GpuMat img(host);
  for (const cv::Mat& bad : {cv::Mat(7, 8, CV_32FC1, cv::Scalar(2)), cv::Mat(8, 7, CV_32FC1, cv::Scalar(2)),
                             cv::Mat(8, 8, CV_64FC1, cv::Scalar(2)), cv::Mat(8, 8, CV_8UC1, cv::Scalar(2))}) {
    EXPECT_THROW(cudaMultiply(img, lc::GpuMat(bad), img), cv::Exception);
    EXPECT_EQ(lwtest::maxAbsDiff(down(img), host), 0);
  }
  EXPECT_THROW(
      cudaMultiply(lc::GpuMat(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1))), lc::GpuMat(cv::Mat(8, 8, CV_32FC1)), img),
      cv::Exception);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lc::GpuMat three(cv::Mat(8, 8, CV_32FC3, cv::Scalar::all(1)));
  EXPECT_DEATH(cudaMultiply(img, three, img), "Assertion `\\(channels1 == 3\\) && \\(channels2 == 1\\)' failed");
  lc::GpuMat grey(cv::Mat(8, 8, CV_8UC1, cv::Scalar(1))), one(cv::Mat(8, 8, CV_32FC1, cv::Scalar(1)));
  EXPECT_DEATH(cudaMultiply(grey, one, grey), "channels1 == 3");
}

// The float intensity the block statistics use: the Euclidean length for colour, the value for grey.
TEST(CompensatorGpu, MagnitudeIsTheCpuIntensity) {
  const cv::Mat colour = realPair().images[1].getMat(cv::ACCESS_READ).clone();
  lc::GpuMat d;
  cudaMagnitude(lc::GpuMat(colour), d);
  const cv::Mat m = down(d);
  ASSERT_EQ(m.type(), CV_32FC1);
  ASSERT_EQ(m.size(), colour.size());
  int wrong = 0;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) wrong += m.at<float>(y, x) != float(cv::norm(colour.at<cv::Vec3b>(y, x)));
  EXPECT_EQ(wrong, 0);

  cv::Mat grey;
  cv::extractChannel(colour, grey, 1);
  lc::GpuMat g(grey);
  cudaMagnitude(g, g);  // in place, into float
  cv::Mat expected;
  grey.convertTo(expected, CV_32F);
  EXPECT_EQ(g.type(), CV_32FC1);
  EXPECT_EQ(lwtest::maxAbsDiff(down(g), expected), 0);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int type : {CV_8UC2, CV_8UC4}) {
    lc::GpuMat bad(cv::Mat(4, 4, type, cv::Scalar::all(1)));
    EXPECT_DEATH(cudaMagnitude(bad, d), "Assertion `\\(channels <= 3\\) && \\(channels != 2\\)' failed");
  }
}

// The statistics of the blocks of two real warped views, on the device, against the CPU statistics
// of the same blocks fed as images: the same counts, the same means within float rounding, and a
// block is skipped exactly when the CPU skips it.
TEST(CompensatorGpu, BlockOverlapIntensityEqualsCpuStatistics) {
  const lwtest::ExposurePair p = realPair();
  for (cv::Size block : {cv::Size(32, 32), cv::Size(20, 24)}) {
    SCOPED_TRACE(block);
    const Blocks b = cut(p, block);
    const int n = int(b.rects.size());
    lc::GpuMat intensity[2], masks[2];
    std::vector<cv::Mat> cpu_images, cpu_masks_only;
    std::vector<std::pair<cv::Mat, uchar>> cpu_masks;
    for (int k = 0; k < 2; ++k) {
      cudaMagnitude(lc::GpuMat(p.images[std::size_t(k)].getMat(cv::ACCESS_READ)), intensity[k]);
      masks[k].upload(p.masks[std::size_t(k)].getMat(cv::ACCESS_READ));
    }
    std::vector<lc::GpuMat> block_images, block_masks;
    for (int i = 0; i < n; ++i) {
      const int k = b.image_of[std::size_t(i)];
      block_images.push_back(intensity[k](b.rects[std::size_t(i)]));
      block_masks.push_back(masks[k](b.rects[std::size_t(i)]));
      cpu_images.push_back(p.images[std::size_t(k)].getMat(cv::ACCESS_READ)(b.rects[std::size_t(i)]));
      cpu_masks.emplace_back(p.masks[std::size_t(k)].getMat(cv::ACCESS_READ)(b.rects[std::size_t(i)]), uchar(255));
    }
    lc::GpuMat I, N, skip;
    cudaBlockOverlapIntensity(lc::GpuMat(b.locations), block_images, block_masks, I, N, skip);
    lumaweave::exposure::OverlapStatistics cpu;
    lumaweave::exposure::gatherOverlapStatistics(b.corners, cpu_images, cpu_masks, {}, cpu);

    const cv::Mat gI = down(I), gN = down(N), gskip = down(skip);
    ASSERT_EQ(gN.type(), CV_32SC1);
    ASSERT_EQ(gI.type(), CV_32FC1);
    ASSERT_EQ(gskip.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(gN, cv::Mat(cpu.N), cv::NORM_INF), 0);
    double worst = 0;
    int linked = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const double c = cpu.I(i, j), g = gI.at<float>(i, j);
        worst = std::max(worst, std::abs(g - c) / std::max(c, 1.0));
      }
      const bool skipped = cv::countNonZero(gskip.row(i)) == n;
      EXPECT_EQ(skipped, bool(cpu.skip[std::size_t(i)])) << i;
      linked += !skipped;
    }
    EXPECT_LE(worst, 1e-6);
    EXPECT_GT(linked, 20);  // the overlap holds many blocks of both views
  }
}

// Counts do not wrap: a block of 300 x 300 pixels counts 90,000.
TEST(CompensatorGpu, BlockCountsOfLargeBlocks) {
  const cv::Mat img(300, 300, CV_32FC1, cv::Scalar(3.f)), mask(300, 300, CV_8UC1, cv::Scalar(255));
  const cv::Mat locations = (cv::Mat_<int>(2, 4) << 0, 0, 300, 300, 0, 0, 300, 300);
  std::vector<lc::GpuMat> images = {lc::GpuMat(img), lc::GpuMat(img)}, masks = {lc::GpuMat(mask), lc::GpuMat(mask)};
  lc::GpuMat I, N, skip;
  cudaBlockOverlapIntensity(lc::GpuMat(locations), images, masks, I, N, skip);
  const cv::Mat n = down(N);
  EXPECT_EQ(n.at<int>(0, 1), 90000);
  EXPECT_EQ(n.at<int>(1, 1), 90000);
  EXPECT_EQ(down(I).at<float>(1, 0), 3.f);
  EXPECT_EQ(down(skip).at<uchar>(0, 1), 0);
  EXPECT_EQ(down(skip).at<uchar>(0, 0), 1);

  // Locations as one CV_32SC4 column work the same; apart, nothing is linked.
  const cv::Mat apart = (cv::Mat_<int>(2, 4) << 0, 0, 300, 300, 300, 0, 300, 300);
  cudaBlockOverlapIntensity(lc::GpuMat(apart.reshape(4)), images, masks, I, N, skip);
  EXPECT_EQ(down(N).at<int>(0, 1), 0);
  EXPECT_EQ(cv::countNonZero(down(skip)), 4);
  // No blocks, empty results.
  cudaBlockOverlapIntensity(lc::GpuMat(), {}, {}, I, N, skip);
  EXPECT_TRUE(I.empty() && N.empty() && skip.empty());
}

// Blocks whose images or masks do not match their locations are refused before the kernel runs;
// counts that disagree end the process with the assertion's text.
TEST(CompensatorGpu, BlockOverlapIntensityChecksItsInput) {
  const cv::Mat img(10, 10, CV_32FC1, cv::Scalar(1.f)), mask(10, 10, CV_8UC1, cv::Scalar(255));
  const cv::Mat locations = (cv::Mat_<int>(2, 4) << 0, 0, 10, 10, 5, 5, 10, 10);
  std::vector<lc::GpuMat> images = {lc::GpuMat(img), lc::GpuMat(img)}, masks = {lc::GpuMat(mask), lc::GpuMat(mask)};
  lc::GpuMat I, N, skip;
  const auto refused = [&](const char* what, const lc::GpuMat& loc, const std::vector<lc::GpuMat>& im,
                           const std::vector<lc::GpuMat>& ma) {
    SCOPED_TRACE(what);
    EXPECT_THROW(cudaBlockOverlapIntensity(loc, im, ma, I, N, skip), cv::Exception);
  };
  refused("larger location", lc::GpuMat(cv::Mat((cv::Mat_<int>(2, 4) << 0, 0, 11, 10, 5, 5, 10, 10))), images, masks);
  refused("float locations", lc::GpuMat(cv::Mat(2, 4, CV_32FC1, cv::Scalar(1))), images, masks);
  refused("three columns", lc::GpuMat(cv::Mat(2, 3, CV_32SC1, cv::Scalar(1))), images, masks);
  refused("8-bit image", lc::GpuMat(locations), {lc::GpuMat(mask), lc::GpuMat(img)}, masks);
  refused("small mask", lc::GpuMat(locations), images, {lc::GpuMat(mask), lc::GpuMat(mask(cv::Rect(0, 0, 9, 10)))});
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      cudaBlockOverlapIntensity(lc::GpuMat(locations), images, {masks[0]}, I, N, skip),
      "Assertion `\\(num_blocks == block_masks.size\\(\\)\\) && \\(block_locations.rows == num_blocks\\)' failed");
  EXPECT_DEATH(cudaBlockOverlapIntensity(lc::GpuMat(locations.row(0)), images, masks, I, N, skip),
               "block_locations.rows == num_blocks");
}
