// Block compensators: the block grid, the maps, apply, the map exchange, bad input, and what
// they are for: a vignette the whole-image gain cannot correct.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "lumaweave/fast_compensator.hpp"
#include "support/exposure_pair.hpp"
#include "support/scene.hpp"

namespace lw = lumaweave;

namespace {

// The clone gives the UMat its own buffer, so it no longer depends on the lifetime of the Mat it
// came from.
cv::UMat um(const cv::Mat& m) { return m.getUMat(cv::ACCESS_READ).clone(); }

// Parallel vectors indexed by image, in the form feed takes them.
struct Feed {
  std::vector<cv::Point> corners;
  std::vector<cv::UMat> images, masks;
};

// Both images are cut from the top-left of the same photo, image 0 placed at the origin and image
// 1 at corner1, each with a fully set mask.
Feed two(cv::Size s0, cv::Size s1, cv::Point corner1) {
  const cv::Mat photo = lwtest::sceneImage(cv::Size(320, 240));
  Feed f;
  f.corners = {cv::Point(0, 0), corner1};
  for (cv::Size s : {s0, s1}) {
    f.images.push_back(um(photo(cv::Rect(cv::Point(0, 0), s))));
    f.masks.push_back(um(cv::Mat(s, CV_8UC1, cv::Scalar(255))));
  }
  return f;
}

std::vector<cv::Mat> maps(lw::ExposureCompensator& c) {
  std::vector<cv::Mat> m;
  c.getMatGains(m);
  return m;
}

}  // namespace

// The grid: ceil(size / block) blocks spread evenly; the maps are all 1 where nothing overlaps,
// whether or not they are smoothed.
TEST(BlocksCompensator, GridAndMapsWithoutOverlap) {
  for (int filtering : {0, 2}) {
    SCOPED_TRACE(filtering);
    for (bool channels : {false, true}) {
      cv::Ptr<lw::BlocksCompensator> c;
      if (channels)
        c = cv::makePtr<lw::BlocksChannelsCompensator>();
      else
        c = cv::makePtr<lw::BlocksGainCompensator>();
      c->setNrGainsFilteringIterations(filtering);
      // Image 0 spans x 0..99 and image 1 spans x 200..219, so there is no overlap and no gain can
      // move from 1.
      Feed f = two(cv::Size(100, 70), cv::Size(20, 10), cv::Point(200, 0));  // apart
      c->feed(f.corners, f.images, f.masks);
      const std::vector<cv::Mat> m = maps(*c);
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(m[0].size(), cv::Size(4, 3));  // 4 x 3 blocks of 25 x 24 pixels
      EXPECT_EQ(m[1].size(), cv::Size(1, 1));  // smaller than one block
      EXPECT_EQ(m[0].type(), channels ? CV_32FC3 : CV_32FC1);
      for (const cv::Mat& x : m)
        EXPECT_EQ(cv::norm(x, cv::Mat(x.size(), x.type(), cv::Scalar::all(1)), cv::NORM_INF), 0);
      // gain_maps hands out copies the caller may change.
      std::vector<cv::UMat> out;
      c->gain_maps(out);
      ASSERT_EQ(out.size(), 2u);
      out[0].setTo(cv::Scalar::all(7));
      // Setting the handed-out copy to 7 must leave the compensator's own map at 1.
      EXPECT_EQ(maps(*c)[0].at<float>(0, 0), 1.f);
    }
  }
}

// A vignette (darker towards the corners of the second camera): the block maps follow it, the
// single gain cannot.
TEST(BlocksCompensator, CorrectsAVignette) {
  const cv::Mat photo = lwtest::sceneImage(cv::Size(640, 480));
  // All gains are 1, so the vignette applied below is the only exposure difference between the
  // views.
  lwtest::ExposurePair p = lwtest::exposurePair(photo, cv::Size(400, 300), 240, cv::Scalar::all(1));
  {
    // The RW mapping lives only in this scope, so it is released before the UMat is read again.
    cv::Mat img = p.images[1].getMat(cv::ACCESS_RW);
    const cv::Point2f c(img.cols / 2.f, img.rows / 2.f);
    // r2 is the squared distance from the centre to the corner at the origin, so the factor runs
    // from 1 at the centre to 0.5 at the corners; a corner pixel of 200 becomes 100.
    const float r2 = c.dot(c);
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x) {
        const float d2 = (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y);
        img.at<cv::Vec3b>(y, x) = img.at<cv::Vec3b>(y, x) * (1.f - 0.5f * d2 / r2);
      }
  }
  const double before = lwtest::overlapMeanAbsDiff(p);
  double after[2];
  for (int k = 0; k < 2; ++k) {
    // Each compensator works on a fresh clone, so both start from the same vignetted images.
    lwtest::ExposurePair q = p.clone();
    cv::Ptr<lw::ExposureCompensator> c =
        k ? lw::ExposureCompensator::createDefault(lw::ExposureCompensator::GAIN_BLOCKS)
          : lw::ExposureCompensator::createDefault(lw::ExposureCompensator::GAIN);
    c->feed(q.corners, q.images, q.masks);
    for (int i = 0; i < 2; ++i)
      c->apply(i, q.corners[std::size_t(i)], q.images[std::size_t(i)], q.masks[std::size_t(i)]);
    after[k] = lwtest::overlapMeanAbsDiff(q);
  }
  std::cout << "vignette: overlap mean absolute difference " << before << ", after gain " << after[0]
            << ", after block gains " << after[1] << std::endl;
  RecordProperty(
      "vignette_mad_before_gain_blocks",
      testing::PrintToString(before) + " " + testing::PrintToString(after[0]) + " " + testing::PrintToString(after[1]));
  // Block gains must at least halve the overlap difference and beat the single gain by 30 percent.
  EXPECT_LT(after[1], 0.5 * before);
  EXPECT_LT(after[1], 0.7 * after[0]);
}

// apply stretches the map bilinearly to the image; only 8-bit colour images; the index is checked.
TEST(BlocksCompensator, ApplyStretchesTheMap) {
  lw::BlocksGainCompensator c;
  std::vector<cv::Mat> m = {(cv::Mat_<float>(2, 2) << 0.5f, 1.f, 1.f, 2.f)};
  c.setMatGains(m);
  cv::Mat img(6, 8, CV_8UC3, cv::Scalar(100, 100, 100)), expected, stretched;
  cv::resize(m[0], stretched, img.size(), 0, 0, cv::INTER_LINEAR);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) expected.push_back(cv::saturate_cast<uchar>(100.f * stretched.at<float>(y, x)));
  c.apply(0, cv::Point(), img, cv::noArray());
  std::vector<cv::Mat> planes;
  cv::split(img, planes);
  for (const cv::Mat& plane : planes) EXPECT_EQ(lwtest::maxAbsDiff(plane.reshape(1, int(plane.total())), expected), 0);
  // At the corner the stretched map keeps the corner gain 0.5, so 100 becomes 50.
  EXPECT_EQ(img.at<cv::Vec3b>(0, 0), cv::Vec3b(50, 50, 50));

  cv::Mat grey(6, 8, CV_8UC1, cv::Scalar(100));
  try {
    c.apply(0, cv::Point(), grey, cv::noArray());
    ADD_FAILURE();
  } catch (const cv::Exception& e) {
    EXPECT_NE(e.err.find("_image.type() == CV_8UC3"), std::string::npos);
  }
  // The one map held covers only index 0; both 1 and -1 throw std::out_of_range.
  EXPECT_THROW(c.apply(1, cv::Point(), img, cv::noArray()), std::out_of_range);
  EXPECT_THROW(c.apply(-1, cv::Point(), img, cv::noArray()), std::out_of_range);
}

// setMatGains appends behind the maps held; a map apply could not use is refused, nothing appended.
TEST(BlocksCompensator, MapExchange) {
  lw::BlocksChannelsCompensator c;
  Feed f = two(cv::Size(100, 70), cv::Size(100, 70), cv::Point(50, 0));
  c.feed(f.corners, f.images, f.masks);
  std::vector<cv::Mat> held = maps(c);
  std::vector<cv::Mat> more = {cv::Mat(3, 3, CV_32FC1, cv::Scalar(1.5))};
  // The two fed maps stay at the front and the 3 x 3 map is appended as index 2.
  c.setMatGains(more);
  const std::vector<cv::Mat> now = maps(c);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(lwtest::maxAbsDiff(now[0], held[0]), 0);
  EXPECT_EQ(now[2].at<float>(2, 2), 1.5f);
  for (const cv::Mat& bad :
       {cv::Mat(3, 3, CV_64FC1, cv::Scalar(1)), cv::Mat(3, 3, CV_32FC2, cv::Scalar(1)), cv::Mat()}) {
    // A valid map precedes each bad one, so the unchanged count shows the call is all or nothing.
    std::vector<cv::Mat> v = {cv::Mat(2, 2, CV_32FC1, cv::Scalar(1)), bad};
    EXPECT_THROW(c.setMatGains(v), cv::Exception);
    EXPECT_EQ(maps(c).size(), 3u);
  }
}

// updateGain false keeps the maps; a failing feed keeps them too.
TEST(BlocksCompensator, KeepsMapsWhenNotUpdatingOrOnFailure) {
  lw::BlocksGainCompensator c(32, 32);
  Feed f = two(cv::Size(100, 70), cv::Size(100, 70), cv::Point(50, 0));
  // Brightening image 1 by 1.3 makes the first feed produce gains away from 1.
  cv::multiply(f.images[1], cv::Scalar::all(1.3), f.images[1]);
  c.feed(f.corners, f.images, f.masks);
  const std::vector<cv::Mat> first = maps(c);
  EXPECT_GT(cv::norm(first[0], cv::Mat(first[0].size(), CV_32F, cv::Scalar(1)), cv::NORM_INF), 0.01);

  Feed g = two(cv::Size(100, 70), cv::Size(100, 70), cv::Point(50, 0));
  c.setUpdateGain(false);
  c.feed(g.corners, g.images, g.masks);
  EXPECT_EQ(lwtest::maxAbsDiff(maps(c)[0], first[0]), 0);
  c.setUpdateGain(true);

  // Each failing feed must throw and leave the maps of the first feed in place.
  const auto keeps = [&](const char* what, const std::function<void()>& feed) {
    SCOPED_TRACE(what);
    EXPECT_THROW(feed(), cv::Exception);
    const std::vector<cv::Mat> now = maps(c);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(lwtest::maxAbsDiff(now[1], first[1]), 0);
  };
  Feed fewer = g;
  fewer.masks.pop_back();
  keeps("counts", [&] { c.feed(fewer.corners, fewer.images, fewer.masks); });
  Feed mixed = g;
  cv::cvtColor(g.images[1], mixed.images[1], cv::COLOR_BGR2GRAY);
  keeps("mixed channels", [&] { c.feed(mixed.corners, mixed.images, mixed.masks); });
  Feed empty = g;
  empty.images[1] = cv::UMat();
  empty.masks[1] = cv::UMat();
  keeps("empty image", [&] { c.feed(empty.corners, empty.images, empty.masks); });
  // A zero block width makes feed fail; the size is restored before the next case so that failure
  // comes from the zero feed count alone.
  c.setBlockSize(0, 32);
  keeps("zero block width", [&] { c.feed(g.corners, g.images, g.masks); });
  c.setBlockSize(cv::Size(32, 32));
  c.setNrFeeds(0);
  keeps("no passes", [&] { c.feed(g.corners, g.images, g.masks); });
}
