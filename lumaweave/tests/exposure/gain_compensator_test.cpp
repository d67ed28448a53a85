// Factory, whole-image and per-channel compensators: edge cases, gain exchange, bad input.
#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgproc.hpp>

#include "lumaweave/fast_compensator.hpp"
#include "support/scene.hpp"

namespace lw = lumaweave;

namespace {

// Clones the data so each fixture owns a UMat that does not share memory with the Mat it came
// from.
cv::UMat um(const cv::Mat& m) { return m.getUMat(cv::ACCESS_READ).clone(); }

// Two images side by side, overlapping by `overlap` columns (negative: a gap between them).
struct Pair {
  std::vector<cv::Point> corners;
  std::vector<cv::UMat> images, masks;
};
// The second corner sits at a.cols - overlap. For a.cols 120 and overlap 60 it lands at x 60, so
// columns 60 to 119 overlap. For overlap -5 it lands at x 125, leaving a five-column gap. Both
// masks are filled with mask_value.
Pair pair(const cv::Mat& a, const cv::Mat& b, int overlap, uchar mask_value = 255) {
  Pair p;
  p.corners = {cv::Point(0, 0), cv::Point(a.cols - overlap, 0)};
  p.images = {um(a), um(b)};
  p.masks = {um(cv::Mat(a.size(), CV_8UC1, cv::Scalar(mask_value))),
             um(cv::Mat(b.size(), CV_8UC1, cv::Scalar(mask_value)))};
  return p;
}

// A part of a real photo, darkened so that no gain here clips.
cv::Mat scene(int x0, cv::Size size, double gain = 1.0) {
  // The 320x240 photo is rebuilt on every call, so x0 plus the width must stay within 320.
  // convertTo keeps the depth and saturates. For example, scene(80, 160x120, 1.3) scales every
  // value by 0.65.
  const cv::Mat photo = lwtest::sceneImage(cv::Size(320, 240));
  cv::Mat m;
  photo(cv::Rect(cv::Point(x0, 0), size)).convertTo(m, -1, 0.5 * gain);
  return m;
}

// Returns the cv::Exception code, or 0 when f returns normally. Exceptions of other types pass
// through to the test.
int codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const cv::Exception& e) {
    return e.code;
  }
  return 0;
}

// A compensator that keeps the interface's defaults for the gain exchange.
struct Minimal : lw::ExposureCompensator {
  using ExposureCompensator::feed;
  // Overriding one feed overload would hide the base class's other overloads; the using
  // declaration above brings them back. Every override is a no-op, so getMatGains and setMatGains
  // stay the interface's own.
  void feed(const std::vector<cv::Point>&, const std::vector<cv::UMat>&,
            const std::vector<std::pair<cv::UMat, uchar>>&) override {}
  void apply(int, cv::Point, cv::InputOutputArray, cv::InputArray) override {}
  void gain_maps(std::vector<cv::UMat>& maps) override { maps.clear(); }
};

}  // namespace

TEST(CompensatorFactory, MakesEachKindAndRefusesOthers) {
  using E = lw::ExposureCompensator;
  EXPECT_TRUE(dynamic_cast<lw::NoExposureCompensator*>(E::createDefault(E::NO).get()));
  auto gain = E::createDefault(E::GAIN).dynamicCast<lw::GainCompensator>();
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->getNrFeeds(), 1);
  EXPECT_EQ(gain->getSimilarityThreshold(), 1.0);
  auto channels = E::createDefault(E::CHANNELS).dynamicCast<lw::ChannelsCompensator>();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->getNrFeeds(), 1);
  for (int kind : {int(E::GAIN_BLOCKS), int(E::CHANNELS_BLOCKS)}) {
    auto blocks = E::createDefault(kind).dynamicCast<lw::BlocksCompensator>();
    ASSERT_TRUE(blocks);
    EXPECT_EQ(blocks->getBlockSize(), cv::Size(32, 32));
    EXPECT_EQ(blocks->getNrFeeds(), 1);
    EXPECT_EQ(blocks->getNrGainsFilteringIterations(), 2);
  }
  EXPECT_TRUE(E::createDefault(E::GAIN_BLOCKS).dynamicCast<lw::BlocksGainCompensator>());
  EXPECT_TRUE(E::createDefault(E::CHANNELS_BLOCKS).dynamicCast<lw::BlocksChannelsCompensator>());
  // Both 5 and -1 lie outside the accepted kinds. Each must throw StsBadArg with this exact text;
  // returning normally is a failure.
  for (int bad : {5, -1}) {
    try {
      E::createDefault(bad);
      ADD_FAILURE() << bad;
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsBadArg);
      EXPECT_EQ(e.err, "unsupported exposure compensation method");
    }
  }
  Minimal m;
  std::vector<cv::Mat> v;
  // The interface's default getMatGains and setMatGains must throw with code -3.
  EXPECT_EQ(codeOf([&] { m.getMatGains(v); }), -3);
  EXPECT_EQ(codeOf([&] { m.setMatGains(v); }), -3);
  // setMatGains on the no-op compensator leaves the caller's vector empty, even though it held two
  // gains.
  lw::NoExposureCompensator none;
  v.assign(2, cv::Mat::ones(1, 1, CV_64F));
  none.setMatGains(v);
  EXPECT_TRUE(v.empty());
}

// Whole-image kinds on small real fixtures where the answer is known.
TEST(GainCompensator, EdgeCases) {
  // These are two 120x80 crops of the same photo, 60 columns apart. At overlap 60, a's right half
  // and b's left half are the same pixels.
  const cv::Mat a = scene(0, cv::Size(120, 80)), b = scene(60, cv::Size(120, 80));
  struct Case {
    const char* what;
    Pair p;
    bool unit;  // every gain exactly 1
  };
  // The first three cases must give gains of exactly 1. Identical images fully overlapped are only
  // required to be within 1e-12 of 1.
  Case cases[] = {
      {"no overlap", pair(a, b, -5), true},
      {"overlapping masks all 0", pair(a, b, 60, 0), true},
      {"mask value 1 through the plain feed", pair(a, b, 60, 1), true},
      {"identical images", pair(a, a, 120), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    lw::GainCompensator g;
    g.feed(c.p.corners, c.p.images, c.p.masks);
    ASSERT_EQ(g.gains().size(), 2u);
    for (double v : g.gains()) {
      if (c.unit)
        EXPECT_EQ(v, 1.0);
      else
        EXPECT_NEAR(v, 1.0, 1e-12);
    }
    lw::ChannelsCompensator ch;
    ch.feed(c.p.corners, c.p.images, c.p.masks);
    for (const cv::Scalar& s : ch.gains())
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(s[k], 1.0, c.unit ? 0.0 : 1e-12);
    std::vector<cv::UMat> maps(3);
    // A whole-image compensator has no gain maps, so the three entries passed in must come back
    // cleared.
    g.gain_maps(maps);
    EXPECT_TRUE(maps.empty());
  }
}

// The darker view is raised, the brighter lowered (part of the way: the fit also pulls every
// gain towards 1), for three channels and for one.
TEST(GainCompensator, ReducesAnExposureDifference) {
  // b is a crop 80 columns on, brightened 1.3 times; at overlap 80 it shows the same content as
  // a's right half. A full correction would give a ratio of 1.3. The fit stops between 1.1 and
  // 1.3, and this holds for both the BGR and the grey inputs.
  Pair p = pair(scene(0, cv::Size(160, 120)), scene(80, cv::Size(160, 120), 1.3), 80);
  std::vector<cv::UMat> grey(2);
  for (int k = 0; k < 2; ++k) cv::cvtColor(p.images[std::size_t(k)], grey[std::size_t(k)], cv::COLOR_BGR2GRAY);
  for (const auto* images : {&p.images, &grey}) {
    lw::GainCompensator g;
    g.feed(p.corners, *images, p.masks);
    const std::vector<double> gains = g.gains();
    EXPECT_GT(gains[0], 1.0);
    EXPECT_LT(gains[1], 1.0);
    EXPECT_GT(gains[0] / gains[1], 1.1);
    EXPECT_LT(gains[0] / gains[1], 1.3);
  }
}

// Two passes: the caller's images come back multiplied by the first pass's gains and the stored
// gains are the product of both passes.
TEST(GainCompensator, TwoPassesMultiplyImagesAndGains) {
  const Pair p = pair(scene(0, cv::Size(160, 120)), scene(80, cv::Size(160, 120), 1.3), 80);
  std::vector<cv::UMat> images = {p.images[0].clone(), p.images[1].clone()};
  // With two feeds, the compensator writes into `images`; these are clones so the fixture p stays
  // as it was.
  lw::GainCompensator two(2);
  two.feed(p.corners, images, p.masks);

  // One feed, then apply, then another feed by hand must give the same images bit for bit. The
  // stored gains must equal the product of both feeds' gains.
  std::vector<cv::UMat> manual = {p.images[0].clone(), p.images[1].clone()};
  lw::GainCompensator one;
  one.feed(p.corners, manual, p.masks);
  const std::vector<double> first = one.gains();
  for (int k = 0; k < 2; ++k) one.apply(k, p.corners[std::size_t(k)], manual[std::size_t(k)], p.masks[std::size_t(k)]);
  one.feed(p.corners, manual, p.masks);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(lwtest::maxAbsDiff(images[std::size_t(k)].getMat(cv::ACCESS_READ),
                                 manual[std::size_t(k)].getMat(cv::ACCESS_READ)),
              0);
    EXPECT_DOUBLE_EQ(two.gains()[std::size_t(k)], first[std::size_t(k)] * one.gains()[std::size_t(k)]);
  }
}

// The similarity masks are built by the first feed and reused; a later feed whose overlaps no
// longer fit them is refused instead of reading past them.
TEST(GainCompensator, SimilarityMasksBuiltOnceAndChecked) {
  cv::Mat a = scene(0, cv::Size(120, 80)), b = scene(60, cv::Size(120, 80));
  cv::Mat b_changed = b.clone();
  // The strip covers b's columns 0 to 29, which lie inside the 60-column overlap.
  b_changed(cv::Rect(0, 0, 30, 80)).setTo(cv::Scalar(255, 255, 255));  // differs strongly in part of the overlap
  Pair p = pair(a, b_changed, 60);
  lw::GainCompensator g;
  // A threshold below 1 turns on the similarity mask. It is built on the first feed only, as the
  // captured output shows.
  g.setSimilarityThreshold(0.3);
  testing::internal::CaptureStdout();
  g.feed(p.corners, p.images, p.masks);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  calculating similarity mask\n");
  const std::vector<double> with_mask = g.gains();
  // The white strip is left out: the gains are those of the unchanged images.
  lw::GainCompensator plain;
  Pair same = pair(a, b, 60);
  plain.feed(same.corners, same.images, same.masks);
  // The mask drops the white strip, so the gain ratio matches that of the unchanged pair within
  // 1e-12.
  EXPECT_NEAR(with_mask[0] / with_mask[1], plain.gains()[0] / plain.gains()[1], 1e-12);
  lw::GainCompensator unmasked;
  unmasked.feed(p.corners, p.images, p.masks);
  // Without the mask, the strip pulls the ratio above 1.1.
  EXPECT_GT(unmasked.gains()[0] / unmasked.gains()[1], 1.1);

  testing::internal::CaptureStdout();
  g.feed(same.corners, same.images, same.masks);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  skipping similarity mask: already set\n");

  // A 140-wide first image with overlap 80 gives an 80x80 overlap. The stored mask is 60x80, so
  // the feed must be refused and the gains left unchanged.
  Pair wider = pair(scene(0, cv::Size(140, 80)), b, 80);
  const std::vector<double> before = g.gains();
  testing::internal::CaptureStdout();
  EXPECT_EQ(codeOf([&] { g.feed(wider.corners, wider.images, wider.masks); }), cv::Error::StsAssert);
  // Ends the capture started above; the output is not checked.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g.gains(), before);
}

TEST(GainCompensator, GainExchange) {
  lw::GainCompensator g;
  // Two 1x1 CV_64F gains, one per image.
  std::vector<cv::Mat> v = {cv::Mat(1, 1, CV_64F, cv::Scalar(0.8)), cv::Mat(1, 1, CV_64F, cv::Scalar(1.25))};
  g.setMatGains(v);
  EXPECT_EQ(g.gains(), (std::vector<double>{0.8, 1.25}));
  std::vector<cv::Mat> out;
  g.getMatGains(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].type(), CV_64FC1);
  EXPECT_EQ(out[1].at<double>(0, 0), 1.25);

  // A bad entry anywhere leaves the gains as they were.
  std::vector<cv::Mat> bad_type = {cv::Mat(1, 1, CV_64F, cv::Scalar(2)), cv::Mat(1, 1, CV_32F, cv::Scalar(2))};
  try {
    // The second entry is CV_32F, and the error text must name the double requirement.
    g.setMatGains(bad_type);
    ADD_FAILURE();
  } catch (const cv::Exception& e) {
    EXPECT_NE(e.err.find("Only double images are supported for gain"), std::string::npos) << e.err;
  }
  std::vector<cv::Mat> bad_size = {cv::Mat(1, 1, CV_64F, cv::Scalar(2)), cv::Mat(2, 1, CV_64F, cv::Scalar(2))};
  // A 2x1 entry is refused with an assertion. The gains still hold 0.8 and 1.25 after both bad
  // calls.
  EXPECT_EQ(codeOf([&] { g.setMatGains(bad_size); }), cv::Error::StsAssert);
  EXPECT_EQ(g.gains(), (std::vector<double>{0.8, 1.25}));

  // Channel gains are appended, so two calls with two entries leave four.
  lw::ChannelsCompensator ch;
  // Mat(Scalar) gives a 4x1 CV_64F column. That is why getMatGains must return entries of Size(1,
  // 4) (width 1, height 4).
  std::vector<cv::Mat> two = {cv::Mat(cv::Scalar(1, 2, 3, 0)), cv::Mat(cv::Scalar(4, 5, 6, 0))};
  ch.setMatGains(two);
  ch.setMatGains(two);
  ASSERT_EQ(ch.gains().size(), 4u);
  EXPECT_EQ(ch.gains()[3], cv::Scalar(4, 5, 6, 0));
  ch.getMatGains(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].size(), cv::Size(1, 4));
  std::vector<cv::Mat> bad = {cv::Mat(cv::Scalar(1, 1, 1, 0)), cv::Mat(5, 1, CV_64F, cv::Scalar(1))};
  // A 5x1 entry is refused, and the four gains appended earlier stay.
  EXPECT_EQ(codeOf([&] { ch.setMatGains(bad); }), cv::Error::StsAssert);
  EXPECT_EQ(ch.gains().size(), 4u);
}

// apply multiplies every channel by the image's gain (per channel for the channel kind), with
// saturation; an index without a gain is refused and the image kept.
TEST(GainCompensator, ApplyAndItsIndex) {
  lw::GainCompensator g;
  std::vector<cv::Mat> v = {cv::Mat(1, 1, CV_64F, cv::Scalar(0.5)), cv::Mat(1, 1, CV_64F, cv::Scalar(2.0))};
  // Gain 2 on (10, 100, 200) gives (20, 200, 400); the last value saturates to 255.
  g.setMatGains(v);
  cv::Mat img(2, 2, CV_8UC3, cv::Scalar(10, 100, 200));
  g.apply(1, cv::Point(), img, cv::noArray());
  EXPECT_EQ(img.at<cv::Vec3b>(1, 1), cv::Vec3b(20, 200, 255));
  // Only indices 0 and 1 have gains. -1 and 2 are refused, and the pixel keeps the values from the
  // valid apply.
  for (int bad : {-1, 2})
    EXPECT_EQ(codeOf([&] { g.apply(bad, cv::Point(), img, cv::noArray()); }), cv::Error::StsAssert);
  EXPECT_EQ(img.at<cv::Vec3b>(0, 0), cv::Vec3b(20, 200, 255));

  lw::ChannelsCompensator ch;
  std::vector<cv::Mat> s = {cv::Mat(cv::Scalar(1, 0.5, 2, 0))};
  ch.setMatGains(s);
  cv::Mat c(1, 1, CV_8UC3, cv::Scalar(10, 100, 200));
  // Per-channel gains (1, 0.5, 2) give (10, 50, 400), and 400 saturates to 255.
  ch.apply(0, cv::Point(), c, cv::noArray());
  EXPECT_EQ(c.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 50, 255));
  EXPECT_EQ(codeOf([&] { ch.apply(1, cv::Point(), c, cv::noArray()); }), cv::Error::StsAssert);
}

// Bad input: a clear OpenCV error, the gains of the previous feed kept.
TEST(GainCompensator, RefusesBadInputKeepingGains) {
  // A valid feed first, so every refused feed below can be checked against these gains.
  const Pair good = pair(scene(0, cv::Size(120, 80)), scene(60, cv::Size(120, 80), 1.2), 60);
  lw::GainCompensator g;
  g.feed(good.corners, good.images, good.masks);
  const std::vector<double> before = g.gains();

  cv::Mat grey;
  cv::cvtColor(good.images[1].getMat(cv::ACCESS_READ), grey, cv::COLOR_BGR2GRAY);
  cv::Mat two_channels(80, 120, CV_8UC2, cv::Scalar(1, 2)), wide(80, 120, CV_16UC3, cv::Scalar::all(1000));
  struct Case {
    const char* what;
    Pair p;
    const char* text;
  };
  std::vector<Case> cases;
  // Each case copies the good pair and breaks one thing. The assertion text named in the case must
  // appear in the error message.
  Pair fewer = good;
  fewer.corners.pop_back();
  cases.push_back({"counts", fewer, "corners.size() == images.size() && images.size() == masks.size()"});
  Pair mixed = good;
  mixed.images[1] = um(grey);
  cases.push_back({"mixed channels", mixed, "std::all_of"});
  cases.push_back({"two channels", pair(two_channels, two_channels, 60), "num_channels == 1 || num_channels == 3"});
  cases.push_back({"16-bit", pair(wide, wide, 60), "images[k].depth() == CV_8U"});
  Pair small_mask = good;
  small_mask.masks[1] = um(cv::Mat(40, 120, CV_8UC1, cv::Scalar(255)));
  cases.push_back({"mask size", small_mask, "masks[k].first.size() == images[k].size()"});
  Pair colour_mask = good;
  colour_mask.masks[0] = um(cv::Mat(80, 120, CV_8UC3, cv::Scalar::all(255)));
  cases.push_back({"mask type", colour_mask, "masks[k].first.type() == CV_8UC1"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      g.feed(c.p.corners, c.p.images, c.p.masks);
      ADD_FAILURE() << "accepted";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsAssert);
      EXPECT_NE(e.err.find(c.text), std::string::npos) << e.err;
    }
    EXPECT_EQ(g.gains(), before);
  }
  // Zero feeds is refused on the next feed, not on the setter.
  g.setNrFeeds(0);
  EXPECT_EQ(codeOf([&] { g.feed(good.corners, good.images, good.masks); }), cv::Error::StsAssert);
  EXPECT_EQ(g.gains(), before);

  // One-channel images leave nothing in the channel kind's second channel list.
  lw::ChannelsCompensator ch;
  Pair grey_pair = pair(grey, grey, 60);
  try {
    // Three copies of one-channel input cannot be split into the channel kind's three lists. The
    // feed fails on the count assertion, and no gains are stored.
    ch.feed(grey_pair.corners, grey_pair.images, grey_pair.masks);
    ADD_FAILURE();
  } catch (const cv::Exception& e) {
    EXPECT_NE(e.err.find("corners.size() == images.size() && images.size() == masks.size()"), std::string::npos);
  }
  EXPECT_TRUE(ch.gains().empty());
  cv::Mat bgra(80, 120, CV_8UC4, cv::Scalar::all(90));
  Pair four = pair(bgra, bgra, 60);
  // Four-channel images are refused, just like the two-channel case above.
  EXPECT_EQ(codeOf([&] { ch.feed(four.corners, four.images, four.masks); }), cv::Error::StsAssert);
}

// updateGain false: statistics are gathered but the gains already held stay.
TEST(GainCompensator, KeepsGainsWhenNotUpdating) {
  lw::GainCompensator g;
  const Pair p = pair(scene(0, cv::Size(120, 80)), scene(60, cv::Size(120, 80), 1.3), 60);
  g.feed(p.corners, p.images, p.masks);
  const std::vector<double> first = g.gains();
  g.setUpdateGain(false);
  EXPECT_FALSE(g.getUpdateGain());
  // The second pair is darkened (0.7) instead of brightened, so updating would change the gains.
  // With updating off, they must stay exactly as the first feed left them.
  const Pair q = pair(scene(0, cv::Size(120, 80)), scene(60, cv::Size(120, 80), 0.7), 60);
  g.feed(q.corners, q.images, q.masks);
  EXPECT_EQ(g.gains(), first);
}
