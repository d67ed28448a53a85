// SimpleBlender: a masked copy of each image into the bounding box, image 1 winning where both
// masks are set, untouched pixels kept from the previous frame; its checks end the process.
#include <gtest/gtest.h>

#include "blend/blend_scene.hpp"
#include "blend/blend_test_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_blenders.hpp"

namespace lc = lumaweave::cuda;
using lumaweave::SimpleBlender;

namespace {

// The expected output: sentinel where nothing is written, then each image copied under its mask.
cv::Mat maskedCopy(const std::vector<cv::Mat>& imgs, const std::vector<cv::Mat>& masks,
                   const std::vector<cv::Point>& corners, cv::Scalar background) {
  // The expected output covers the union of both image rectangles, the same box the blender fills;
  // with corners (-40, -10) and (60, 5) and sizes 180x150 and 200x170 it spans x -40..260 and y
  // -10..175, a 300x185 box.
  cv::Rect roi = cv::Rect(corners[0], imgs[0].size()) | cv::Rect(corners[1], imgs[1].size());
  // Every pixel starts as the background, so pixels that no mask covers must still equal the
  // sentinel painted into dst.
  cv::Mat out(roi.size(), imgs[0].type(), background);
  for (int i = 0; i < 2; ++i) {
    // Corners are shifted by the box's top-left, so negative corners work: image 0 at (-40, -10)
    // lands at (0, 0).
    cv::Mat part = out(cv::Rect(corners[i] - roi.tl(), imgs[i].size()));
    // Copies run in index order, so where both masks are nonzero image 1 overwrites image 0;
    // copyTo takes any nonzero mask value, so 200 and 1 both count as set.
    imgs[i].copyTo(part, masks[i]);
  }
  return out;
}

// One placement of the pair: the two corners, the two sizes, and whether image 1's mask stays all
// zero.
struct Layout {
  const char* name;
  cv::Point c0, c1;
  cv::Size s0, s1;
  bool zero_mask1;  // image 1 contributes nothing
};

}  // namespace

TEST(SimpleBlender, EqualsMaskedCopy) {
  const cv::Mat scene = lwtest::sceneImage(cv::Size(320, 200));
  const Layout layouts[] = {
      {"overlapping, negative corners", {-40, -10}, {60, 5}, {180, 150}, {200, 170}, false},
      {"disjoint rectangles", {0, 0}, {250, 40}, {100, 80}, {60, 90}, false},
      {"image 1 masked out", {5, 5}, {50, 20}, {120, 100}, {120, 100}, true},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    // Both crops come from the 320x200 scene and are cloned; the largest, 200x170 at (100, 20),
    // ends at x 300 and y 190, still inside it.
    std::vector<cv::Mat> imgs = {scene(cv::Rect(0, 0, l.s0.width, l.s0.height)).clone(),
                                 scene(cv::Rect(100, 20, l.s1.width, l.s1.height)).clone()};
    // Overlapping masks (both set in a band), so the order of the copies shows.
    std::vector<cv::Mat> masks = {cv::Mat(l.s0, CV_8UC1, cv::Scalar(0)), cv::Mat(l.s1, CV_8UC1, cv::Scalar(0))};
    // Mask 0 covers the left three quarters of image 0; mask 1 starts at a fifth of the width and
    // runs to the right edge, so the set parts overlap once the corners place the images over each
    // other.
    masks[0](cv::Rect(0, 0, l.s0.width * 3 / 4, l.s0.height)).setTo(200);
    if (!l.zero_mask1) masks[1](cv::Rect(l.s1.width / 5, 3, l.s1.width * 4 / 5, l.s1.height - 3)).setTo(1);

    SimpleBlender blender(2);
    blender.prepare({l.c0, l.c1}, {l.s0, l.s1}, {lc::GpuMat(masks[0]), lc::GpuMat(masks[1])});
    lc::GpuMat dst;
    // The destination is allocated up front at the box size and painted with the sentinel, so the
    // test can see both that blend reuses it and that uncovered pixels are left alone.
    const cv::Rect roi = cv::Rect(l.c0, l.s0) | cv::Rect(l.c1, l.s1);
    dst.create(roi.size(), CV_8UC3);
    dst.setTo(cv::Scalar(7, 8, 9));
    // The address of the buffer, checked after each frame to show blend never reallocates a
    // destination of the right size.
    const uchar* buffer = dst.data;
    for (int frame = 0; frame < 2; ++frame) {
      std::vector<cv::Mat> frame_imgs = imgs;
      // The second frame inverts both images, so every covered pixel changes; a pixel left over
      // from the first frame would show as a difference.
      if (frame == 1) cv::bitwise_not(imgs[0], frame_imgs[0]), cv::bitwise_not(imgs[1], frame_imgs[1]);
      lc::Stream stream;
      blender.feed(0, lc::GpuMat(frame_imgs[0]), stream);
      blender.feed(1, lc::GpuMat(frame_imgs[1]), stream);
      blender.blend(dst, stream);
      // The second frame reuses the buffer: what no mask covers still holds the sentinel.
      EXPECT_EQ(dst.data, buffer);
      EXPECT_EQ(lwtest::maxAbsDiff(lwtest::download(dst),
                                   maskedCopy(frame_imgs, masks, {l.c0, l.c1}, cv::Scalar(7, 8, 9))),
                0);
    }
  }
}

TEST(SimpleBlender, SteadyStateAllocatesNothing) {
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(320, 180), true);
  SimpleBlender blender(2);
  blender.prepare(p.corners, p.sizes, p.gpuMasks());
  lc::GpuMat in0(p.images[0]), in1(p.images[1]), dst;
  auto frame = [&] {
    blender.feed(0, in0, lc::Stream::Null());
    blender.feed(1, in1, lc::Stream::Null());
    blender.blend(dst, lc::Stream::Null());
  };
  // The first frame is not counted; the loop below must then allocate nothing.
  frame();
  // The masks are uploaded before the counter is read, so their own allocations stay out of the
  // count.
  const std::vector<lc::GpuMat> masks = p.gpuMasks();
  const auto before = lc::counters().allocations;
  for (int i = 0; i < 3; ++i) {
    // Updating with masks of the same sizes must reuse the buffers prepare allocated.
    blender.update(masks);
    frame();
  }
  EXPECT_EQ(lc::counters().allocations, before);
}

// Bad frame data raises a cv::Exception that the caller can catch, and the blender stays usable
// afterwards.
TEST(SimpleBlender, RefusesFramesThatDoNotFit) {
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(160, 90), false);
  SimpleBlender blender(2);
  blender.prepare(p.corners, p.sizes, p.gpuMasks());
  lc::GpuMat dst;
  // An image of another size, and a blend before the frame is complete: errors, state kept.
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.feed(0, lc::GpuMat(cv::Mat(10, 10, CV_8UC3)), lc::Stream::Null()); }),
            "src.size() == _rects[index].size()");
  // A correct feed still succeeds after the rejected one.
  blender.feed(0, lc::GpuMat(p.images[0]), lc::Stream::Null());
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.blend(dst, lc::Stream::Null()); }),
            "every image fed since the last blend");
  blender.feed(1, lc::GpuMat(p.images[1]), lc::Stream::Null());
  blender.blend(dst, lc::Stream::Null());
  // The output takes the size of the pair's whole area.
  EXPECT_EQ(dst.size(), p.area.size());
  // The next frame starts empty again.
  EXPECT_EQ(lwtest::cvErrorOf([&] { blender.blend(dst, lc::Stream::Null()); }),
            "every image fed since the last blend");
}

// Misuse of the API, as opposed to bad frame data, fails an assertion and ends the process.
TEST(SimpleBlenderDeathTest, ProgrammingErrorsEndTheProcess) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary
  // rather than a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(160, 90), false);
  const std::vector<lc::GpuMat> masks = p.gpuMasks();
  // Returns a blender already prepared for the pair, for the checks on update and feed.
  auto prepared = [&] {
    SimpleBlender b(2);
    b.prepare(p.corners, p.sizes, masks);
    return b;
  };
  lc::GpuMat dst, img(p.images[0]);
  const lc::GpuMat m4(4, 4, CV_8UC1);
  // Three images are refused; the blender handles exactly two.
  EXPECT_DEATH(SimpleBlender(3).prepare({{0, 0}, {1, 1}, {2, 2}}, {{4, 4}, {4, 4}, {4, 4}}, {m4, m4, m4}),
               lwtest::assertionText("_num_images == 2"));
  EXPECT_DEATH(SimpleBlender(2).prepare({{0, 0}}, p.sizes, masks),
               lwtest::assertionText("corners.size() == _num_images"));
  const std::vector<lc::GpuMat> wrong = {masks[0], masks[1](cv::Rect(0, 0, 8, 8))};
  EXPECT_DEATH(SimpleBlender(2).prepare(p.corners, p.sizes, wrong),
               lwtest::assertionText("masks[i].size() == sizes[i]"));
  // update before any prepare has no masks to replace.
  EXPECT_DEATH(SimpleBlender(2).update(masks), lwtest::assertionText("_masks.size() == _num_images"));
  EXPECT_DEATH(prepared().update(wrong), lwtest::assertionText("masks[i].size() == _rects[i].size()"));
  EXPECT_DEATH(prepared().update({masks[0]}), lwtest::assertionText("masks.size() == _num_images"));
  EXPECT_DEATH(prepared().feed(2, img, lc::Stream::Null()), lwtest::assertionText("index < _num_images"));
  EXPECT_DEATH(prepared().feed(-1, img, lc::Stream::Null()), lwtest::assertionText("index >= 0"));
  // feed and blend on an unprepared blender both fail.
  EXPECT_DEATH(SimpleBlender(2).feed(0, img, lc::Stream::Null()),
               lwtest::assertionText("_images.size() == _num_images"));
  EXPECT_DEATH(SimpleBlender(2).blend(dst, lc::Stream::Null()), lwtest::assertionText("_rects.size() == _num_images"));
}
