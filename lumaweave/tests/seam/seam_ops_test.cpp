// Window cut-outs, band and mask write-back, seam localisation, inspection utilities, raw files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "lumaweave/gpu_seam_finder.hpp"
#include "support/scene.hpp"

using lumaweave::cuda::GpuMat;

namespace {

// Downloads a device image into a fresh host matrix so tests can read pixels with at<>().
cv::Mat down(const GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// Uploads a host matrix into a new GpuMat for passing to the device functions.
GpuMat up(const cv::Mat& m) { return GpuMat(m); }

// Builds a matrix from a flat list split into the given number of rows, so {0, 255, 7} with rows 1
// gives 1x3. The column count follows from the list length; the cols argument is ignored.
template <typename T> cv::Mat row(int rows, int /*cols*/, std::initializer_list<T> v) {
  return cv::Mat(std::vector<T>(v), true).reshape(1, rows).clone();
}

// Fills each pixel with 1 + 100*y + x, for example 204 at (y=2, x=3). For x < 100 every value is
// distinct and nonzero, so it can't be confused with the zero border fill.
cv::Mat ramp(int rows, int cols) {
  cv::Mat m(rows, cols, CV_32S);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m.at<int>(y, x) = 1 + y * 100 + x;
  return m;
}

}  // namespace

// The source is placed at tl and the roi starts gap pixels above and left of it. The first gap
// rows and columns fall outside the source and must come out zero; the rest map back with an
// offset of gap.
TEST(SeamOps, CopySubimageWithBorderPastTheTopLeft) {
  const cv::Mat src = ramp(20, 30);
  const cv::Point tl(100, 50);
  const int gap = 4;
  const cv::Rect roi(tl.x - gap, tl.y - gap, 12, 10);
  GpuMat dst;
  lumaweave::copySubimageWithBorder(up(src), dst, roi, tl);
  const cv::Mat d = down(dst);
  ASSERT_EQ(d.size(), roi.size());
  ASSERT_EQ(d.type(), CV_32S);
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x) {
      // For example, d(y=5, x=6) must equal src(1, 2), which is 1 + 100 + 2 = 103.
      const int expected = (y < gap || x < gap) ? 0 : src.at<int>(y - gap, x - gap);
      ASSERT_EQ(d.at<int>(y, x), expected) << x << "," << y;
    }
  // Colour too, and past the bottom-right.
  cv::Mat colour(8, 8, CV_32FC3, cv::Scalar(1, 2, 3));
  GpuMat cdst;
  // The roi covers source rows and columns 4..11 of an 8x8 image at the origin. Output indices
  // 0..3 read source 4..7 and keep the value (1,2,3); indices 4..7 fall past the edge and become
  // zero.
  lumaweave::copySubimageWithBorder(up(colour), cdst, cv::Rect(4, 4, 8, 8), cv::Point(0, 0));
  const cv::Mat c = down(cdst);
  EXPECT_EQ(c.at<cv::Vec3f>(3, 3), cv::Vec3f(1, 2, 3));
  EXPECT_EQ(c.at<cv::Vec3f>(4, 4), cv::Vec3f(0, 0, 0));
  // Only CV_32FC3 and CV_32S inputs are accepted. An 8-bit colour image must throw with exactly
  // this message.
  try {
    lumaweave::copySubimageWithBorder(up(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1))), cdst, roi, tl);
    FAIL() << "CV_8UC3 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "copySubimageWithBorder expects either CV_32FC3 or CV_32S GpuMat types.");
  }
}

TEST(SeamOps, BandFreesThePreviousDecisionAndMasksTakeTheCut) {
  // A window of 10x4 (overlap 6x2 plus gap 2); image 1 at (0,0) 12 wide, image 2 at (4,0) 12 wide.
  const int gap = 2;
  // The overlap is in panorama coordinates, columns 4..9 and rows 2..3. The window is the overlap
  // widened by gap on each side.
  const cv::Rect overlap(4, 2, 6, 2), window(2, 0, 10, 6);
  cv::Mat full1(6, 12, CV_32S, cv::Scalar::all(255)), full2(6, 12, CV_32S, cv::Scalar::all(255));
  GpuMat mask1 = up(full1), mask2 = up(full2);
  GpuMat sub1(6, 10, CV_32S, cv::Scalar::all(255)), sub2(6, 10, CV_32S, cv::Scalar::all(255));
  GpuMat prev1(6, 10, CV_32S, cv::Scalar::all(0)), prev2(6, 10, CV_32S, cv::Scalar::all(255));
  cv::Mat band = cv::Mat::zeros(6, 10, CV_32S);
  // Band columns 3 and 4 mark where the earlier decision is freed.
  band.colRange(3, 5).setTo(255);
  GpuMat bandG = up(band);
  // Inside the band, prev1 becomes 255 (column 3). Outside it, prev1 keeps 0 (column 5) and prev2
  // keeps 255.
  lumaweave::processPrevSeam(sub1, sub2, bandG, prev1, prev2);
  cv::Mat p1 = down(prev1), p2 = down(prev2);
  EXPECT_EQ(p1.at<int>(0, 3), 255);
  EXPECT_EQ(p1.at<int>(0, 5), 0);
  EXPECT_EQ(p2.at<int>(0, 0), 255);

  // Labels: window columns < 6 go to the first image.
  cv::Mat labels = cv::Mat::zeros(6, 10, CV_32S);
  // A label of 1 in window columns 0..5 gives those pixels to the first image.
  labels.colRange(0, 6).setTo(1);
  GpuMat labelsG = up(labels);
  // The corners place image 1 at x 0 and image 2 at x 4. Each full mask is therefore indexed by
  // the panorama x minus its corner.
  lumaweave::updateMasks(labelsG, mask1, mask2, sub1, sub2, prev1, prev2, overlap, cv::Point(0, 0), cv::Point(4, 0),
                         gap);
  const cv::Mat m1 = down(mask1), m2 = down(mask2);
  p1 = down(prev1);
  p2 = down(prev2);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 12; ++x) {
      const bool inOverlap = overlap.contains(cv::Point(x, y));
      // Panorama x of overlap pixel = x; window x = x - 2; first image wins where window x < 6.
      const bool firstWins = x - window.x < 6;
      EXPECT_EQ(m1.at<int>(y, x), inOverlap && !firstWins ? 0 : 255) << x << "," << y;
      const int x2 = x - 4;
      if (x2 >= 0) {
        EXPECT_EQ(m2.at<int>(y, x2), inOverlap && firstWins ? 0 : 255) << x << "," << y;
      }
      if (inOverlap) {
        // The previous-decision masks are in window coordinates and record the new cut: 255 for
        // the winning image, 0 for the other.
        EXPECT_EQ(p1.at<int>(y - window.y, x - window.x), firstWins ? 255 : 0);
        EXPECT_EQ(p2.at<int>(y - window.y, x - window.x), firstWins ? 0 : 255);
      }
    }
  // The three-image form agrees on the full masks.
  GpuMat a = up(full1), b = up(full2);
  // The overload without window masks must produce the same full masks as the longer form.
  lumaweave::updateMasks(labelsG, a, b, overlap, cv::Point(0, 0), cv::Point(4, 0), gap);
  EXPECT_EQ(cv::norm(down(a), m1, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(down(b), m2, cv::NORM_INF), 0);
}

TEST(SeamOps, SeamLocalisationAndBand) {
  lumaweave::CudaGCGraph graph;
  graph.init(40, 5, 2, true);
  cv::Mat mask = cv::Mat::zeros(5, 40, CV_32S);
  mask.row(0).colRange(0, 10).setTo(255);
  mask.row(1).colRange(0, 20).setTo(255);
  mask.row(2).setTo(255);                    // no change of image in this row
  mask.row(4).colRange(0, 5).setTo(255);     // two changes: the rightmost counts
  mask.row(4).colRange(8, 30).setTo(255);
  GpuMat m = up(mask), band;
  // Each row's seam is the column where 255 turns to 0. Row 0 gives 10 and row 1 gives 20. Rows 2
  // (all 255) and 3 (all 0) have no change and give -1. Row 4 changes at 5 and at 30, and the
  // rightmost, 30, is kept.
  graph.updateSeam(m, true);
  std::vector<int> seam(5);
  // The seam array is on the device and is copied back before comparing.
  lumaweave::cuda::memcpy(seam.data(), graph.seam, sizeof(int) * 5, lumaweave::cuda::MemcpyDeviceToHost);
  EXPECT_EQ(seam, (std::vector<int>{10, 20, -1, -1, 30}));
  // A radius of 3 around seam 10 covers columns 7..13, which is 7 pixels. Column 14 stays 0, and
  // rows with seam -1 get no band.
  graph.updateSeamMask(m, band, 3);
  const cv::Mat b = down(band);
  EXPECT_EQ(cv::countNonZero(b.row(0)), 7);
  EXPECT_EQ(b.at<int>(0, 7), 255);
  EXPECT_EQ(b.at<int>(0, 13), 255);
  EXPECT_EQ(b.at<int>(0, 14), 0);
  EXPECT_EQ(cv::countNonZero(b.row(2)), 0);
  EXPECT_EQ(cv::countNonZero(b.row(3)), 0);
  // With a radius of 0, only the seam pixel itself is marked in each row that has a seam (rows 0,
  // 1 and 4), so 3 pixels in all.
  graph.updateSeamMask(m, band, 0);
  EXPECT_EQ(cv::countNonZero(down(band)), 3);
}

// A plain device int array that frees itself.
struct DeviceInts {
  // Allocates n ints on the device and copies the vector in. The destructor releases the buffer.
  explicit DeviceInts(std::vector<int> v) : n(v.size()) {
    lumaweave::cuda::malloc(reinterpret_cast<void**>(&p), n * sizeof(int));
    lumaweave::cuda::memcpy(p, v.data(), n * sizeof(int), lumaweave::cuda::MemcpyHostToDevice);
  }
  ~DeviceInts() { lumaweave::cuda::free(p); }
  // Copies the device contents back so they can be compared on the host.
  std::vector<int> get() const {
    std::vector<int> v(n);
    lumaweave::cuda::memcpy(v.data(), p, n * sizeof(int), lumaweave::cuda::MemcpyDeviceToHost);
    return v;
  }
  std::size_t n;
  int* p = nullptr;
};

TEST(SeamOps, RawArrayFiles) {
  const std::string dir = lwtest::tempDir("seam_raw");
  const std::string path = dir + "/a.raw";
  DeviceInts src({1, -2, 3, 400000, 5, 6});
  // A 2x3 array is written as a count word followed by the data. That makes 7 ints (28 bytes):
  // word 0 holds 6, and word 4 holds the fourth value, 400000.
  lumaweave::arrayToFile(src.p, 2, 3, path);
  {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 28u);
    int words[7];
    std::memcpy(words, bytes.data(), 28);
    EXPECT_EQ(words[0], 6);
    EXPECT_EQ(words[4], 400000);
  }
  DeviceInts back(std::vector<int>(6, 0));
  // Reading the file back must restore all six values exactly.
  lumaweave::fileToArray(path, back.p);
  EXPECT_EQ(back.get(), src.get());
  // A missing file, a short file, an empty one, a count the array does not expect: errors, and the
  // array untouched.
  DeviceInts untouched(std::vector<int>(6, -7));
  EXPECT_THROW(lumaweave::fileToArray(dir + "/missing.raw", untouched.p), std::runtime_error);
  {
    std::ofstream shortFile(dir + "/short.raw", std::ios::binary);
    const int n = 6, v = 1;
    // This header claims 6 values but only one follows, so the file is short.
    shortFile.write(reinterpret_cast<const char*>(&n), 4);
    shortFile.write(reinterpret_cast<const char*>(&v), 4);
  }
  EXPECT_THROW(lumaweave::fileToArray(dir + "/short.raw", untouched.p), std::runtime_error);
  { std::ofstream empty(dir + "/empty.raw", std::ios::binary); }
  EXPECT_THROW(lumaweave::fileToArray(dir + "/empty.raw", untouched.p), std::runtime_error);
  // The file holds 6 values, but 5 are expected here, so a count mismatch must be rejected as
  // invalid_argument.
  EXPECT_THROW(lumaweave::fileToArray(path, untouched.p, 5), std::invalid_argument);
  // After every failure above, the target array still holds -7 everywhere.
  EXPECT_EQ(untouched.get(), std::vector<int>(6, -7));
}

TEST(SeamOps, InspectionUtilities) {
  // Negation of both mask types; other types refused.
  GpuMat n8, n32;
  const cv::Mat m8 = row<uchar>(1, 3, {0, 255, 7});
  // In the 8-bit case, 0 becomes 255 and any nonzero value, including 7, becomes 0.
  lumaweave::_not(up(m8), n8);
  EXPECT_EQ(cv::norm(down(n8), row<uchar>(1, 3, {255, 0, 0}), cv::NORM_INF), 0);
  lumaweave::_not(up(row<int>(1, 2, {0, 255})), n32);
  EXPECT_EQ(down(n32).at<int>(0, 0), 255);
  EXPECT_EQ(down(n32).at<int>(0, 1), 0);
  try {
    lumaweave::_not(up(cv::Mat(2, 2, CV_32F, cv::Scalar::all(0))), n8);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "not expects either CV_8U or CV_32S GpuMat types.");
  }
  // Device arrays as images, and their signs.
  GpuMat arr = up(row<int>(1, 6, {-2, 0, 3, 4, -5, 0})), img, signs;
  // The flat array is viewed as 2x3, so (1,1) is element 4, which is -5.
  lumaweave::getAsGpuMat(reinterpret_cast<int*>(arr.data), img, 2, 3);
  EXPECT_EQ(down(img).at<int>(1, 1), -5);
  // The signs come out as CV_32FC3. The negative -2 at (0,0) sets the third channel, and the
  // positive 3 at (0,2) sets the second.
  lumaweave::sign(reinterpret_cast<int*>(arr.data), signs, 2, 3);
  EXPECT_EQ(down(signs).at<cv::Vec3f>(0, 0), cv::Vec3f(0, 0, 1));
  EXPECT_EQ(down(signs).at<cv::Vec3f>(0, 2), cv::Vec3f(0, 1, 0));
  // Differences, composition.
  GpuMat a(2, 2, CV_32FC3, cv::Scalar(1, 2, 3)), b(2, 2, CV_32FC3, cv::Scalar(0, 0, 0)), diff;
  // The result 14 equals the sum of squared channel differences between (1,2,3) and zero: 1 + 4 +
  // 9.
  lumaweave::diffImages(a, b, a, a, diff);
  EXPECT_FLOAT_EQ(down(diff).at<float>(1, 1), 14.f);
  GpuMat i1(2, 2, CV_8UC3, cv::Scalar(10, 10, 10)), i2(2, 2, CV_8UC3, cv::Scalar(20, 20, 20)), out;
  GpuMat k1 = up(row<uchar>(2, 2, {255, 255, 0, 0})), k2 = up(row<uchar>(2, 2, {0, 255, 255, 0}));
  // Traced cases: where only k1 is set, i1's pixel shows; where both are set, the pixel is pure
  // red in BGR. Where only k2 is set, i2 shows; where neither is set, the pixel is black.
  lumaweave::drawSeam(i1, i2, k1, k2, out);
  const cv::Mat o = down(out);
  EXPECT_EQ(o.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 10, 10));
  EXPECT_EQ(o.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(o.at<cv::Vec3b>(1, 0), cv::Vec3b(20, 20, 20));
  EXPECT_EQ(o.at<cv::Vec3b>(1, 1), cv::Vec3b(0, 0, 0));
  // The debug view of a constant image stretches nothing and divides by nothing.
  testing::internal::CaptureStdout();
  // A flat image of 42 must print a range of 0..0 after conversion, with no nan or inf.
  lumaweave::imagesc(GpuMat(3, 3, CV_32S, cv::Scalar::all(42)), "flat");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("after conversion - flat: min = 0, max = 0"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("nan"), std::string::npos);
  EXPECT_EQ(printed.find("inf"), std::string::npos);
  const std::string png = lwtest::tempDir("seam_png") + "/v";
  // The file is written at the given base path plus ".png". The 8-bit colour pixel must read back
  // unchanged.
  lumaweave::saveImagesc(i1, png);
  EXPECT_EQ(cv::imread(png + ".png").at<cv::Vec3b>(0, 0), cv::Vec3b(10, 10, 10));
}

TEST(SeamOps, UpscaledSeamFollowsASmoothPath) {
  // Coarse seam at column 5 in rows 0-3 and 6 in rows 4-7; the second mask covers from column 3
  // on, so columns 0-2 are the first image's alone. Upscaled 4x the one-column step becomes a
  // slope of at most 2 pixels a row (nearest
  // neighbour would jump 4 at once), and every pixel belongs to exactly one camera.
  cv::Mat s0 = cv::Mat::zeros(8, 12, CV_8U), s1 = cv::Mat::zeros(8, 12, CV_8U);
  s0.rowRange(0, 4).colRange(0, 5).setTo(255);
  s0.rowRange(4, 8).colRange(0, 6).setTo(255);
  s1.colRange(3, 12).setTo(255);
  // Clearing s1 under s0 makes the masks disjoint. Together they still cover every pixel, because
  // columns 0..2 belong to s0 alone.
  s1.setTo(0, s0);
  GpuMat f0, f1;
  lumaweave::upscaleSeamMasks(GpuMat(s0), GpuMat(s1), f0, f1, cv::Size(48, 32));
  const cv::Mat m0 = down(f0), m1 = down(f1);
  ASSERT_EQ(m0.size(), cv::Size(48, 32));
  ASSERT_EQ(m0.type(), CV_8U);
  EXPECT_EQ(cv::countNonZero(m0 & m1), 0);
  EXPECT_EQ(cv::countNonZero(m0 | m1), 48 * 32);
  int last = -1;
  for (int y = 0; y < 32; ++y) {
    int c = 0;
    while (c < 48 && m0.at<uchar>(y, c)) ++c;
    EXPECT_EQ(cv::countNonZero(m0.row(y)), c) << "row " << y << " changes camera more than once";
    EXPECT_GE(c, 20);
    EXPECT_LE(c, 24);
    // Coarse columns 5 and 6 scale 4x to 20 and 24. Fine rows 0..11 stay at 20, rows 20 and below
    // sit at 24, and the rows between may move at most 2 per row.
    if (y < 12) {  // where the coarse seam is straight it stays put
      EXPECT_EQ(c, 20) << "row " << y;
    }
    if (y >= 20) {
      EXPECT_EQ(c, 24) << "row " << y;
    }
    if (last >= 0) {
      EXPECT_LE(std::abs(c - last), 2) << "row " << y;
    }
    last = c;
  }
  // Equal sizes keep the masks as they are.
  lumaweave::upscaleSeamMasks(GpuMat(s0), GpuMat(s1), f0, f1, s0.size());
  EXPECT_EQ(cv::norm(down(f0), s0, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(down(f1), s1, cv::NORM_INF), 0);
  // Refused: mismatched or wrongly typed masks, an empty size.
  EXPECT_THROW(lumaweave::upscaleSeamMasks(GpuMat(s0), GpuMat(s1.colRange(0, 6)), f0, f1, cv::Size(48, 32)),
               std::invalid_argument);
  EXPECT_THROW(lumaweave::upscaleSeamMasks(GpuMat(8, 12, CV_32S), GpuMat(8, 12, CV_32S), f0, f1, cv::Size(48, 32)),
               std::invalid_argument);
  EXPECT_THROW(lumaweave::upscaleSeamMasks(GpuMat(s0), GpuMat(s1), f0, f1, cv::Size(0, 32)), std::invalid_argument);
}
