// FastMultiBandBlender: geometry, contracts and errors, the accumulation kernels, steady-state
// buffer reuse, and seams vanishing under an exposure step.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "blend/blend_scene.hpp"
#include "blend/blend_test_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_blenders.hpp"

namespace lc = lumaweave::cuda;
using lumaweave::FastMultiBandBlender;

namespace {

// Calls prepare on every call, so a blender used twice takes the second pair's geometry; it then
// feeds both images and blends on the null stream and returns the downloaded result.
cv::Mat blendPair(FastMultiBandBlender& blender, const lwtest::BlendPair& p) {
  blender.prepare(p.corners, p.sizes, p.gpuMasks());
  blender.feed(0, lc::GpuMat(p.images[0]), lc::Stream::Null());
  blender.feed(1, lc::GpuMat(p.images[1]), lc::Stream::Null());
  lc::GpuMat dst;
  blender.blend(dst, lc::Stream::Null());
  return lwtest::download(dst);
}

// Two images filling one area: image 0 on the left of the area, image 1 on the right.
lwtest::BlendPair areaPair(cv::Size area, cv::Point origin) {
  // Builds a pair that exactly fills area: image 0 spans columns [0, 2/3) and image 1 spans [1/3,
  // 1), with hard column masks meeting at seam_x. For a width of 1000 this gives x1 = 333, w0 =
  // 666 and seam 500, and image 1's mask starts at its own column 167.
  lwtest::BlendPair p;
  const cv::Mat scene = lwtest::sceneImage(cv::Size(std::max(area.width, 8), std::max(area.height, 8)));
  // The max keeps image 0 at least one column wide when the area is very narrow.
  const int x1 = area.width / 3, w0 = std::max(1, area.width * 2 / 3);
  p.images[0] = scene(cv::Rect(0, 0, w0, area.height)).clone();
  p.images[1] = scene(cv::Rect(x1, 0, area.width - x1, area.height)).clone();
  p.corners = {origin, origin + cv::Point(x1, 0)};
  p.sizes = {p.images[0].size(), p.images[1].size()};
  p.area = cv::Rect(origin, area);
  p.seam_x = area.width / 2;
  for (int i = 0; i < 2; ++i) {
    p.masks[i] = cv::Mat(p.sizes[i], CV_8UC1, cv::Scalar(0));
    for (int x = 0; x < p.sizes[i].width; ++x) {
      // gx is the column relative to the area's left edge, since corner.x minus origin.x is 0 for
      // image 0 and x1 for image 1.
      const int gx = x + p.corners[i].x - origin.x;
      // Image 0 keeps the columns left of the seam and image 1 the rest, so the two masks are
      // complementary across the overlap.
      if ((i == 0) == (gx < p.seam_x)) p.masks[i].col(x).setTo(255);
    }
  }
  return p;
}

}  // namespace

TEST(MultiBandBlender, GeometryOfTheBlendArea) {
  struct Case {
    cv::Size area;
    int bands, weight_type;
    int expect_bands;
    cv::Size expect_padded;
  };
  // The padded size is a multiple of 2 to the power of the band count: with 5 bands, 1000 x 600
  // becomes 1024 x 608 (32 x 32 and 19 x 32), and the 40 x 30 area is expected at 6 bands and 64 x
  // 64.
  const Case cases[] = {
      {{1000, 600}, 5, CV_32F, 5, {1024, 608}},
      {{1000, 600}, 5, CV_16S, 5, {1024, 608}},  // weight 0 in the padding: no division by zero
      {{40, 30}, 10, CV_32F, 6, {64, 64}},
      {{40, 30}, 10, CV_16S, 6, {64, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.area << " bands " << c.bands << " type " << c.weight_type);
    const lwtest::BlendPair p = areaPair(c.area, cv::Point(-13, 50));
    FastMultiBandBlender blender(c.bands, c.weight_type);
    const cv::Mat out = blendPair(blender, p);
    EXPECT_EQ(blender.numBands(), c.expect_bands);
    EXPECT_EQ(blender.resultRoi(), p.area);
    EXPECT_EQ(blender.paddedRoi(), cv::Rect(p.area.tl(), c.expect_padded));
    ASSERT_EQ(out.size(), c.area);
    ASSERT_EQ(out.type(), CV_8UC3);
    // Far from the seam each image shows through (the 16-bit path rounds down a little more).
    const int margin = std::min(c.area.width / 8, 1 << c.expect_bands);
    const cv::Rect left(margin, margin, c.area.width / 4 - margin, c.area.height - 2 * margin);
    if (c.area.width >= 200) {  // a small area blends over its whole width
      // Image 0's corner equals the area's origin, so the same rect addresses both the output and
      // image 0.
      EXPECT_LE(lwtest::maxAbsDiff(out(left), p.images[0](left)), 3.0);
    }
  }
}

TEST(MultiBandBlender, OnePixelAreaIsTheWeightedMean) {
  struct Case {
    int weight_type;
    uchar m0, m1;
    int expect;  // for pixel values 200 and 100
  };
  // 32F: (200 + 100) / (2 + 1e-5) rounded; 16S: 255 -> weight 256, 1 -> 2, 0 -> 0.
  const Case cases[] = {{CV_32F, 255, 255, 150}, {CV_16S, 255, 255, 150}, {CV_16S, 1, 1, 64},
                        {CV_16S, 255, 0, 200}, {CV_32F, 0, 255, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.weight_type << " masks " << int(c.m0) << "," << int(c.m1));
    lwtest::BlendPair p;
    p.images[0] = cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(200));
    p.images[1] = cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(100));
    p.masks[0] = cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.m0));
    p.masks[1] = cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.m1));
    // Both one-pixel images sit on the same output pixel, so the result comes only from the
    // weighted mean of 200 and 100 and no bands are built.
    p.corners = {{4, 4}, {4, 4}};
    p.sizes = {{1, 1}, {1, 1}};
    FastMultiBandBlender blender(5, c.weight_type);
    const cv::Mat out = blendPair(blender, p);
    EXPECT_EQ(blender.numBands(), 0);
    ASSERT_EQ(out.size(), cv::Size(1, 1));
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b::all(uchar(c.expect)));
  }
}

TEST(MultiBandBlender, EqualRectanglesAtTheOrigin) {
  const cv::Mat scene = lwtest::sceneImage(cv::Size(100, 70));
  lwtest::BlendPair p;
  p.images[0] = scene;
  cv::flip(scene, p.images[1], 1);
  p.corners = {{0, 0}, {0, 0}};
  p.sizes = {scene.size(), scene.size()};
  p.masks[0] = cv::Mat(scene.size(), CV_8UC1, cv::Scalar(0));
  // The left 50 columns come from the scene, and bitwise_not gives image 1 (the mirrored scene)
  // the other 50.
  p.masks[0].colRange(0, 50).setTo(255);
  cv::bitwise_not(p.masks[0], p.masks[1]);
  FastMultiBandBlender blender(3);
  const cv::Mat out = blendPair(blender, p);
  // A 100 x 70 area with 3 bands pads to multiples of 8: 104 x 72.
  EXPECT_EQ(blender.paddedRoi(), cv::Rect(0, 0, 104, 72));
  // Both windows stay 28 columns away from the seam at column 50, where each image should show
  // through almost unchanged.
  EXPECT_LE(lwtest::maxAbsDiff(out(cv::Rect(2, 2, 20, 66)), scene(cv::Rect(2, 2, 20, 66))), 2.0);
  EXPECT_LE(lwtest::maxAbsDiff(out(cv::Rect(78, 2, 20, 66)), p.images[1](cv::Rect(78, 2, 20, 66))), 2.0);
}

TEST(MultiBandBlender, PrepareAgainTakesTheNewGeometry) {
  const lwtest::BlendPair a = lwtest::makeBlendPair(cv::Size(400, 240), true);
  const lwtest::BlendPair b = areaPair(cv::Size(300, 190), cv::Point(5, -9));
  for (int type : {CV_32F, CV_16S}) {
    SCOPED_TRACE(type);
    FastMultiBandBlender reused(4, type), fresh(4, type);
    blendPair(reused, a);
    // After a prepare for pair a, a blender prepared for pair b must give bit-identical output to
    // a blender that only ever saw b.
    const cv::Mat again = blendPair(reused, b), once = blendPair(fresh, b);
    ASSERT_EQ(again.size(), b.area.size());
    EXPECT_EQ(lwtest::maxAbsDiff(again, once), 0);
  }
}

TEST(MultiBandBlender, KernelsAccumulateAndNormalise) {
  // One row of four pixels: weights 1.0 / 0.75 / 0 / 0.25 (and 256 / 192 / 0 / 64 in 16 bits).
  const cv::Mat src = (cv::Mat_<cv::Vec3s>(1, 4) << cv::Vec3s(100, -100, 7), cv::Vec3s(101, -101, 255),
                       cv::Vec3s(50, 60, 70), cv::Vec3s(-3, 400, 1000));
  for (int type : {CV_32F, CV_16S}) {
    SCOPED_TRACE(type);
    const double one = type == CV_32F ? 1.0 : 256.0;
    cv::Mat w(1, 4, type);
    const double ws[] = {1.0, 0.75, 0.0, 0.25};
    for (int x = 0; x < 4; ++x) {
      if (type == CV_32F) w.at<float>(0, x) = float(ws[x]);
      else w.at<short>(0, x) = short(ws[x] * one);
    }
    // The sum and weight buffers start at zero because the kernels add into them.
    lc::GpuMat g_src(src), g_w(w), dst(1, 4, CV_16SC3, cv::Scalar::all(0)), dst_w(1, 4, type, cv::Scalar::all(0));
    cv::Rect rc(0, 0, 4, 1);
    // Pixel 1 in 32F gives 101 * 0.75 = 75.75, rounded to 76 and doubled to 152. In 16S, 101 * 192
    // / 256 floors to 75, giving 150. The third channel gives 191 * 2 = 382 on both paths.
    for (int k = 0; k < 2; ++k) {  // twice: the sum of two equal contributions
      if (type == CV_32F) cv::cuda::device::blend::addSrcWeightGpu32F(g_src, g_w, dst, dst_w, rc);
      else cv::cuda::device::blend::addSrcWeightGpu16S(g_src, g_w, dst, dst_w, rc);
    }
    const cv::Mat acc = lwtest::download(dst);
    EXPECT_EQ(acc.at<cv::Vec3s>(0, 0), cv::Vec3s(200, -200, 14));
    // 32F rounds each product, 16S floors it (8-bit fixed point).
    EXPECT_EQ(acc.at<cv::Vec3s>(0, 1), cv::Vec3s(type == CV_32F ? 152 : 150, -152, 382));
    EXPECT_EQ(acc.at<cv::Vec3s>(0, 2), cv::Vec3s(0, 0, 0));
    // The normalisation divides each sum by its accumulated weight. Pixel 3 (weight 0.25 twice)
    // must therefore return to within 4 of its input, because its fixed-point sums lose the most
    // precision.
    if (type == CV_32F) cv::cuda::device::blend::normalizeUsingWeightMapGpu32F(dst_w, dst, 4, 1);
    else cv::cuda::device::blend::normalizeUsingWeightMapGpu16S(dst_w, dst, 4, 1);
    const cv::Mat norm = lwtest::download(dst);
    // Weight 0 comes out 0 on both paths (no integer division by zero in 16 bits).
    EXPECT_EQ(norm.at<cv::Vec3s>(0, 2), cv::Vec3s(0, 0, 0));
    EXPECT_LE(cv::norm(cv::Vec3d(norm.at<cv::Vec3s>(0, 0)) - cv::Vec3d(100, -100, 7), cv::NORM_INF), 1.0);
    EXPECT_LE(cv::norm(cv::Vec3d(norm.at<cv::Vec3s>(0, 3)) - cv::Vec3d(-3, 400, 1000), cv::NORM_INF), 4.0);
  }
}

TEST(MultiBandBlender, SteadyStateAllocatesNothing) {
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(400, 240), true);
  for (int type : {CV_32F, CV_16S}) {
    SCOPED_TRACE(type);
    FastMultiBandBlender blender(5, type);
    const std::vector<lc::GpuMat> masks = p.gpuMasks();
    lc::GpuMat in0(p.images[0]), in1(p.images[1]), dst;
    lc::Stream stream;
    blender.prepare(p.corners, p.sizes, masks);
    // Each frame feeds both images, blends and waits on the stream, so the downloads and
    // allocation counts see finished work.
    auto frame = [&] {
      blender.feed(0, in0, stream);
      blender.feed(1, in1, stream);
      blender.blend(dst, stream);
      stream.waitForCompletion();
    };
    frame();  // allocates the caller's output once
    const cv::Mat first = lwtest::download(dst);
    // Allocations are counted only after the first frame, which creates dst.
    const auto before = lc::counters().allocations;
    for (int i = 0; i < 3; ++i) {
      // Calling update with the same masks between frames must neither allocate nor change the
      // output.
      blender.update(masks);
      frame();
    }
    EXPECT_EQ(lc::counters().allocations, before);
    EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(dst), first), 0);
  }
}

TEST(MultiBandBlender, RefusesBadInputAndKeepsItsState) {
  // A band count of 0 and a weight type other than 32F or 16S are both refused at construction.
  EXPECT_EQ(lwtest::cvErrorOf([] { FastMultiBandBlender(0); }), "actual_num_bands_ > 0");
  EXPECT_EQ(lwtest::cvErrorOf([] { FastMultiBandBlender(5, CV_8U); }),
            "weight_type_ == CV_32F || weight_type_ == CV_16S");
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(200, 120), true);
  FastMultiBandBlender blender(4);
  const cv::Mat good = blendPair(blender, p);
  const lc::GpuMat in0(p.images[0]), in1(p.images[1]);
  lc::GpuMat dst;
  const std::vector<lc::GpuMat> masks = p.gpuMasks();
  // Each bad call must throw an assertion exception before it changes anything, as the final
  // comparison with good checks.
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.feed(0, lc::GpuMat(p.masks[0]), lc::Stream::Null()); }),
            "src.type() == CV_16SC3 || src.type() == CV_8UC3");
  // The cropped image is one column narrower than image 0's prepared size.
  const lc::GpuMat cropped = in0(cv::Rect(0, 0, in0.cols - 1, in0.rows));
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.feed(0, cropped, lc::Stream::Null()); }), "src.size() == image size");
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.feed(2, in0, lc::Stream::Null()); }), "index < num_images_");
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.feed(-1, in0, lc::Stream::Null()); }), "index >= 0");
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.update({masks[0], masks[1](cv::Rect(0, 0, 8, 8))}); }),
            "masks[index].size() == image size");
  blender.feed(0, in0, lc::Stream::Null());
  // With only image 0 fed, blend refuses; image 0's feed is kept, so feeding image 1 next
  // completes the frame.
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.blend(dst, lc::Stream::Null()); }),
            "every image fed since the last blend");
  blender.feed(1, in1, lc::Stream::Null());
  blender.blend(dst, lc::Stream::Null());
  EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(dst), good), 0);  // nothing above changed a thing

  // 16-bit input takes the same path from level 0 on.
  lc::GpuMat s0, s1;
  // 16-bit copies of the same 8-bit pixels must reproduce the 8-bit result exactly.
  in0.convertTo(s0, CV_16S);
  in1.convertTo(s1, CV_16S);
  blender.feed(0, s0, lc::Stream::Null());
  blender.feed(1, s1, lc::Stream::Null());
  blender.blend(dst, lc::Stream::Null());
  EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(dst), good), 0);
}

TEST(MultiBandBlenderDeathTest, ProgrammingErrorsEndTheProcess) {
  // The threadsafe style re-runs the test binary for each death check, which keeps the check clear
  // of CUDA state in the parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(160, 90), false);
  const std::vector<lc::GpuMat> masks = p.gpuMasks();
  lc::GpuMat dst;
  // The first three misuses abort the process: a single corner for two masks, a mask that does not
  // match its size, and update or blend before prepare.
  EXPECT_DEATH(FastMultiBandBlender().prepare({{0, 0}}, p.sizes, masks), lwtest::assertionText("corners.size() == 2"));
  EXPECT_DEATH(FastMultiBandBlender().prepare(p.corners, p.sizes, {masks[0], masks[1](cv::Rect(0, 0, 8, 8))}),
               lwtest::assertionText("masks[i].size() == sizes[i]"));
  EXPECT_DEATH(FastMultiBandBlender().update(masks), lwtest::assertionText("num_images_ > 0"));
  EXPECT_DEATH(FastMultiBandBlender().blend(dst, lc::Stream::Null()),
               lwtest::assertionText("gpu_dst_pyr_laplace_.size() == num_bands_ + 1"));
  // Feeding before prepare throws a cv::Exception rather than aborting.
  EXPECT_EQ(lwtest::cvErrorOf([&] { FastMultiBandBlender().feed(0, lc::GpuMat(p.images[0]), lc::Stream::Null()); }),
            "num_images_ > 0");
}

TEST(MultiBandBlender, SeamVanishesUnderAnExposureStep) {
  // Camera 1 a third brighter: a hard cut leaves a step at the seam; the bands spread it out.
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(640, 360), false, 1.35);
  // The hard cut uses the same masks, so the only difference from the multi-band result is how the
  // seam is crossed.
  lumaweave::SimpleBlender cut(2);
  cut.prepare(p.corners, p.sizes, p.gpuMasks());
  cut.feed(0, lc::GpuMat(p.images[0]), lc::Stream::Null());
  cut.feed(1, lc::GpuMat(p.images[1]), lc::Stream::Null());
  lc::GpuMat hard_g;
  cut.blend(hard_g, lc::Stream::Null());
  FastMultiBandBlender mb(5);
  const cv::Mat soft = blendPair(mb, p), hard = lwtest::download(hard_g);

  // Squared horizontal differences summed over the rows, per column.
  auto energy = [](const cv::Mat& img, int x) {
    cv::Mat a, b, d;
    img.col(x).convertTo(a, CV_32F);
    img.col(x + 1).convertTo(b, CV_32F);
    d = b - a;
    // The energy sums the squared differences over all three channels.
    return cv::sum(d.mul(d))[0] + cv::sum(d.mul(d))[1] + cv::sum(d.mul(d))[2];
  };
  // The step beyond the scene's own gradients, which columns 30-50 pixels away show.
  auto excess = [&](const cv::Mat& img) {
    double base = 0;
    // The baseline is 40 column pairs, 30 to 49 pixels to each side of the seam, averaged to
    // estimate the scene's own gradient at one column.
    for (int dx = 30; dx < 50; ++dx) base += energy(img, p.seam_x - dx) + energy(img, p.seam_x + dx);
    // The column pair (seam_x - 1, seam_x) straddles the seam, because the output starts at the
    // area's origin.
    return energy(img, p.seam_x - 1) - base / 40.0;
  };
  const double hard_excess = excess(hard), soft_excess = excess(soft);
  // A negative soft excess is clamped to 0. The multi-band seam must keep less than a tenth of the
  // hard cut's excess energy.
  const double ratio = std::max(soft_excess, 0.0) / hard_excess;
  std::cout << "seam gradient energy beyond the scene's: hard cut " << hard_excess << ", multi-band " << soft_excess
            << ", ratio " << ratio << std::endl;
  RecordProperty("seam_energy_ratio", std::to_string(ratio));
  ASSERT_GT(hard_excess, 0.0);
  EXPECT_LT(ratio, 0.1);
}
