// Our compensators against OpenCV's cv::detail compensators of the same kind, on the same real
// inputs in the same run: the same gains and gain maps, the same images after feeding and after
// apply, over the settings a caller varies and several feeds of one compensator in a row.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include "exposure/overlap_statistics.hpp"
#include "lumaweave/fast_compensator.hpp"
#include "support/exposure_pair.hpp"
#include "support/scene.hpp"

namespace {

enum class Kind { Gain, Channels, BlocksGain, BlocksChannels };
const char* name(Kind k) {
  switch (k) {
    case Kind::Gain:
      return "Gain";
    case Kind::Channels:
      return "Channels";
    case Kind::BlocksGain:
      return "BlocksGain";
    default:
      return "BlocksChannels";
  }
}

struct Setting {
  Kind kind;
  int nr_feeds;
  double threshold;
  cv::Size block;
  int filtering;
};

cv::Ptr<lumaweave::ExposureCompensator> ours(const Setting& s) {
  switch (s.kind) {
    case Kind::Gain: {
      auto c = cv::makePtr<lumaweave::GainCompensator>(s.nr_feeds);
      c->setSimilarityThreshold(s.threshold);
      return c;
    }
    case Kind::Channels: {
      auto c = cv::makePtr<lumaweave::ChannelsCompensator>(s.nr_feeds);
      c->setSimilarityThreshold(s.threshold);
      return c;
    }
    default: {
      cv::Ptr<lumaweave::BlocksCompensator> c;
      if (s.kind == Kind::BlocksGain)
        c = cv::makePtr<lumaweave::BlocksGainCompensator>(s.block.width, s.block.height, s.nr_feeds);
      else
        c = cv::makePtr<lumaweave::BlocksChannelsCompensator>(s.block.width, s.block.height, s.nr_feeds);
      c->setSimilarityThreshold(s.threshold);
      c->setNrGainsFilteringIterations(s.filtering);
      return c;
    }
  }
}

cv::Ptr<cv::detail::ExposureCompensator> theirs(const Setting& s) {
  switch (s.kind) {
    case Kind::Gain: {
      auto c = cv::makePtr<cv::detail::GainCompensator>(s.nr_feeds);
      c->setSimilarityThreshold(s.threshold);
      return c;
    }
    case Kind::Channels: {
      auto c = cv::makePtr<cv::detail::ChannelsCompensator>(s.nr_feeds);
      c->setSimilarityThreshold(s.threshold);
      return c;
    }
    default: {
      cv::Ptr<cv::detail::BlocksCompensator> c;
      if (s.kind == Kind::BlocksGain)
        c = cv::makePtr<cv::detail::BlocksGainCompensator>(s.block.width, s.block.height, s.nr_feeds);
      else
        c = cv::makePtr<cv::detail::BlocksChannelsCompensator>(s.block.width, s.block.height, s.nr_feeds);
      c->setSimilarityThreshold(s.threshold);
      c->setNrGainsFilteringIterations(s.filtering);
      return c;
    }
  }
}

// Largest relative difference of two lists of gain matrices (1x1, 4x1 or maps).
double maxRelDiff(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    EXPECT_EQ(a[k].size(), b[k].size());
    EXPECT_EQ(a[k].type(), b[k].type());
    if (a[k].size() != b[k].size() || a[k].type() != b[k].type()) return 1;
    cv::Mat da, db;
    a[k].convertTo(da, CV_64F);
    b[k].convertTo(db, CV_64F);
    da = da.reshape(1);
    db = db.reshape(1);
    for (int y = 0; y < da.rows; ++y)
      for (int x = 0; x < da.cols; ++x) {
        const double u = da.at<double>(y, x), v = db.at<double>(y, x);
        worst = std::max(worst, std::abs(u - v) / std::max(std::abs(v), 1e-300));
      }
  }
  return worst;
}

std::vector<cv::Mat> mats(const std::vector<cv::UMat>& u) {
  std::vector<cv::Mat> m;
  for (const cv::UMat& x : u) m.push_back(x.getMat(cv::ACCESS_READ).clone());
  return m;
}

// Single-precision Cholesky solve of A g = b (A, b rounded to float first), in the operation order
// of Eigen's unblocked LLT and its triangular solves; exact in that order for up to two unknowns.
std::vector<double> floatCholeskySolve(const cv::Mat_<double>& A, const cv::Mat_<double>& b) {
  const int m = A.rows;
  cv::Mat_<float> L(m, m, 0.f);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) L(i, j) = float(A(i, j));
  for (int k = 0; k < m; ++k) {
    float x = L(k, k);
    for (int c = 0; c < k; ++c) x -= L(k, c) * L(k, c);
    L(k, k) = x = std::sqrt(x);
    for (int r = k + 1; r < m; ++r) {
      float v = L(r, k);
      for (int c = 0; c < k; ++c) v -= L(r, c) * L(k, c);
      L(r, k) = v / x;
    }
  }
  std::vector<float> y(static_cast<std::size_t>(m));
  for (int i = 0; i < m; ++i) y[std::size_t(i)] = float(b(i, 0));
  // The right-hand side is a matrix (one column), so the solves scale by reciprocals.
  for (int i = 0; i < m; ++i) {  // L y = b, column by column
    y[std::size_t(i)] *= 1.f / L(i, i);
    for (int r = i + 1; r < m; ++r) y[std::size_t(r)] -= y[std::size_t(i)] * L(r, i);
  }
  for (int i = m - 1; i >= 0; --i) {  // L^T g = y, row by row
    float dot = 0;
    for (int c = i + 1; c < m; ++c) dot += L(c, i) * y[std::size_t(c)];
    y[std::size_t(i)] = (y[std::size_t(i)] - dot) * (1.f / L(i, i));
  }
  return std::vector<double>(y.begin(), y.end());
}

// Gains of our statistics of a plain feed of `passes` passes (images multiplied by the gains
// of the previous pass in between), each pass solved as above.
// Our similarity masks of every overlapping pair, in the walk order of the statistics.
std::vector<cv::Mat> similarityMasks(const std::vector<cv::Point>& corners, const std::vector<cv::Mat>& colour,
                                     double threshold) {
  std::vector<cv::Mat> similarities;
  if (threshold >= 1) return similarities;
  for (std::size_t i = 0; i < colour.size(); ++i)
    for (std::size_t j = i; j < colour.size(); ++j) {
      cv::Rect roi;
      if (!cv::detail::overlapRoi(corners[i], corners[j], colour[i].size(), colour[j].size(), roi)) continue;
      similarities.push_back(lumaweave::exposure::similarityMask(colour[i](cv::Rect(roi.tl() - corners[i], roi.size())),
                                                                 colour[j](cv::Rect(roi.tl() - corners[j], roi.size())),
                                                                 threshold));
    }
  return similarities;
}

std::vector<double> gainsSolvedInFloat(const std::vector<cv::Point>& corners, std::vector<cv::Mat> images,
                                       const std::vector<cv::Mat>& masks, const std::vector<cv::Mat>& colour,
                                       double threshold, int passes) {
  const std::vector<cv::Mat> similarities = similarityMasks(corners, colour, threshold);
  std::vector<std::pair<cv::Mat, uchar>> level_masks;
  for (const cv::Mat& m : masks) level_masks.emplace_back(m, uchar(255));
  for (cv::Mat& m : images) m = m.clone();
  std::vector<double> total, gains(images.size(), 1.0);
  for (int pass = 0; pass < passes; ++pass) {
    if (pass > 0)
      for (std::size_t i = 0; i < images.size(); ++i) cv::multiply(images[i], gains[i], images[i]);
    lumaweave::exposure::OverlapStatistics stats;
    lumaweave::exposure::gatherOverlapStatistics(corners, images, level_masks, similarities, stats);
    cv::Mat_<double> A, b;
    lumaweave::exposure::buildGainSystem(stats, A, b);
    const std::vector<double> solved = floatCholeskySolve(A, b);
    std::fill(gains.begin(), gains.end(), 1.0);
    for (std::size_t i = 0, k = 0; i < gains.size(); ++i)
      if (!stats.skip[i]) gains[i] = solved[k++];
    if (pass == 0)
      total = gains;
    else
      for (std::size_t i = 0; i < gains.size(); ++i) total[i] *= gains[i];
  }
  return total;
}

// The blocks of a pair as the block compensators cut them, in their order (views: the pair must
// outlive them).
struct BlockList {
  std::vector<cv::Point> corners;
  std::vector<cv::Mat> images, masks;
  std::vector<cv::Size> per_image;
};
BlockList cutBlocks(const lwtest::ExposurePair& p, cv::Size block) {
  BlockList b;
  for (std::size_t k = 0; k < p.images.size(); ++k) {
    const cv::Mat img = p.images[k].getMat(cv::ACCESS_READ), mask = p.masks[k].getMat(cv::ACCESS_READ);
    const cv::Size per((img.cols + block.width - 1) / block.width, (img.rows + block.height - 1) / block.height);
    const int w = (img.cols + per.width - 1) / per.width, h = (img.rows + per.height - 1) / per.height;
    b.per_image.push_back(per);
    for (int by = 0; by < per.height; ++by)
      for (int bx = 0; bx < per.width; ++bx) {
        const cv::Point tl(bx * w, by * h);
        const cv::Rect r(tl, cv::Point(std::min(tl.x + w, img.cols), std::min(tl.y + h, img.rows)));
        b.corners.push_back(p.corners[k] + tl);
        b.images.push_back(img(r));
        b.masks.push_back(mask(r));
      }
  }
  return b;
}

// How far gains g (one per block) are from solving our gain system of the blocks (channel c, or
// all three for -1): max |A g - b| / max |b| over the blocks not skipped.
double relativeResidual(const BlockList& blocks, int c, double threshold, const std::vector<double>& g) {
  std::vector<cv::Mat> images = blocks.images;
  if (c >= 0)
    for (cv::Mat& m : images) cv::extractChannel(m, m, c);
  std::vector<std::pair<cv::Mat, uchar>> masks;
  for (const cv::Mat& m : blocks.masks) masks.emplace_back(m, uchar(255));
  lumaweave::exposure::OverlapStatistics stats;
  lumaweave::exposure::gatherOverlapStatistics(blocks.corners, images, masks,
                                               similarityMasks(blocks.corners, blocks.images, threshold), stats);
  cv::Mat_<double> A, b;
  lumaweave::exposure::buildGainSystem(stats, A, b);
  cv::Mat_<double> x(A.rows, 1);
  for (std::size_t i = 0, k = 0; i < g.size(); ++i)
    if (!stats.skip[i]) x(int(k++), 0) = g[i];
  return cv::norm(cv::Mat(A * x - b), cv::NORM_INF) / cv::norm(b, cv::NORM_INF);
}

cv::Scalar gainOf(Kind k, int frame) {
  const double g = 1.3 + 0.04 * frame;
  // The channel kinds get a colour cast on top of the exposure difference.
  return (k == Kind::Channels || k == Kind::BlocksChannels) ? cv::Scalar(0.9 * g, g, 1.12 * g) : cv::Scalar::all(g);
}

class CompensatorPeer : public testing::Test {
 protected:
  static void SetUpTestSuite() { photo_ = new cv::Mat(lwtest::sceneImage(cv::Size(640, 480))); }
  static void TearDownTestSuite() {
    delete photo_;
    photo_ = nullptr;
  }
  static lwtest::ExposurePair frame(Kind k, int i) {
    return lwtest::exposurePair(*photo_, cv::Size(400, 300), 240, gainOf(k, i), 12 * i);
  }
  static cv::Mat* photo_;
};
cv::Mat* CompensatorPeer::photo_ = nullptr;

}  // namespace

// Debian's OpenCV solves the gain system in single precision (Eigen's LLT on floats); we solve it
// in double. Solved its way, our statistics give OpenCV's gains to the bit: the counts, means,
// masks and similarity masks are the same.
TEST_F(CompensatorPeer, StatisticsAreOpenCVsToTheBit) {
  for (Kind k : {Kind::Gain, Kind::Channels})
    for (int passes : {1, 2})
      for (double threshold : {1.0, 0.3})
        for (int f = 0; f < 3; ++f) {
          SCOPED_TRACE(testing::Message()
                       << name(k) << " passes " << passes << " threshold " << threshold << " frame " << f);
          const lwtest::ExposurePair p = frame(k, f);
          auto peer = theirs({k, passes, threshold, cv::Size(), 0});
          lwtest::ExposurePair q = p.clone();
          peer->feed(q.corners, q.images, q.masks);
          std::vector<cv::Mat> gp;
          peer->getMatGains(gp);
          const std::vector<cv::Mat> colour = mats(p.images), masks = mats(p.masks);
          for (int c = 0; c < (k == Kind::Gain ? 1 : 3); ++c) {
            std::vector<cv::Mat> images = colour;
            if (k == Kind::Channels)
              for (cv::Mat& m : images) cv::extractChannel(m, m, c);
            const std::vector<double> g = gainsSolvedInFloat(p.corners, images, masks, colour, threshold, passes);
            for (int i = 0; i < 2; ++i)
              EXPECT_EQ(g[std::size_t(i)], gp[std::size_t(i)].at<double>(c, 0)) << "channel " << c << " image " << i;
          }
        }
}

// For the block kinds OpenCV's single-precision solve of a few hundred unknowns cannot be redone
// to the bit; instead its raw block gains (unsmoothed maps) are put into our system of the same
// blocks: they solve it to single precision, while they are far from solving the system of
// the next frame.
TEST_F(CompensatorPeer, BlockSystemIsOpenCVs) {
  double worst = 0, other = 1;
  for (Kind k : {Kind::BlocksGain, Kind::BlocksChannels})
    for (cv::Size block : {cv::Size(32, 32), cv::Size(20, 24)})
      for (double threshold : {1.0, 0.3}) {
        SCOPED_TRACE(testing::Message() << name(k) << " block " << block << " threshold " << threshold);
        const lwtest::ExposurePair p = frame(k, 0);
        auto peer = theirs({k, 1, threshold, block, 0});
        lwtest::ExposurePair q = p.clone();
        peer->feed(q.corners, q.images, q.masks);
        std::vector<cv::Mat> maps;
        peer->getMatGains(maps);
        const BlockList blocks = cutBlocks(p, block);
        for (int c = 0; c < (k == Kind::BlocksGain ? 1 : 3); ++c) {
          std::vector<double> g;
          for (const cv::Mat& m : maps)
            for (int y = 0; y < m.rows; ++y)
              for (int x = 0; x < m.cols; ++x)
                g.push_back(m.channels() == 1 ? double(m.at<float>(y, x)) : double(m.at<cv::Vec3f>(y, x)[c]));
          ASSERT_EQ(g.size(), blocks.images.size());
          const double r = relativeResidual(blocks, k == Kind::BlocksGain ? -1 : c, threshold, g);
          EXPECT_LE(r, 1e-5) << "channel " << c;
          worst = std::max(worst, r);
          // The same gains in the system of the next frame (same grid, other statistics).
          const lwtest::ExposurePair next_frame = frame(k, 1);
          const BlockList next = cutBlocks(next_frame, block);
          other = std::min(other, relativeResidual(next, k == Kind::BlocksGain ? -1 : c, threshold, g));
        }
      }
  std::cout << "OpenCV's block gains in our block system: relative residual at most " << worst
            << "; in the system of the next frame at least " << other << std::endl;
  RecordProperty("block_system_relative_residual", testing::PrintToString(worst));
}

// Every kind and setting, three frames fed in a row to the same compensators. Within the
// precision of OpenCV's single-precision solve (our gains are the double solution of the same
// system); with two passes the first pass's gains round the images to 8 bits in between, and a
// pixel on a rounding boundary may fall either way, which moves the second pass a little.
// apply with the same gains gives the same images.
TEST_F(CompensatorPeer, SameGainsMapsAndImagesAsOpenCV) {
  std::vector<Setting> settings;
  for (Kind k : {Kind::Gain, Kind::Channels, Kind::BlocksGain, Kind::BlocksChannels})
    for (int feeds : {1, 2})
      for (double threshold : {1.0, 0.3}) {
        if (k == Kind::Gain || k == Kind::Channels) {
          settings.push_back({k, feeds, threshold, cv::Size(), 0});
          continue;
        }
        for (cv::Size block : {cv::Size(32, 32), cv::Size(20, 24)})
          for (int filtering : {0, 2}) settings.push_back({k, feeds, threshold, block, filtering});
      }

  double worst[3] = {0, 0, 0};
  for (const Setting& s : settings) {
    SCOPED_TRACE(testing::Message() << name(s.kind) << " feeds " << s.nr_feeds << " threshold " << s.threshold
                                    << " block " << s.block << " filtering " << s.filtering);
    auto mine = ours(s);
    auto peer = theirs(s);
    for (int f = 0; f < 3; ++f) {
      SCOPED_TRACE(testing::Message() << "frame " << f);
      const lwtest::ExposurePair input = frame(s.kind, f);
      lwtest::ExposurePair a = input.clone(), b = input.clone();
      mine->feed(a.corners, a.images, a.masks);
      peer->feed(b.corners, b.images, b.masks);
      std::vector<cv::Mat> ga, gb;
      mine->getMatGains(ga);
      peer->getMatGains(gb);
      ASSERT_EQ(ga.size(), 2u);
      const double rel = maxRelDiff(ga, gb);
      worst[s.nr_feeds] = std::max(worst[s.nr_feeds], rel);
      EXPECT_LE(rel, s.nr_feeds == 1 ? 5e-6 : 2e-3);
      // The inputs come back multiplied by the first pass's gains when there are two passes.
      for (int k = 0; k < 2; ++k)
        EXPECT_LE(lwtest::maxAbsDiff(mats(a.images)[k], mats(b.images)[k]), s.nr_feeds - 1) << k;

      auto same = ours(s);  // our compensator holding OpenCV's gains
      same->setMatGains(gb);
      for (int k = 0; k < 2; ++k) {
        cv::UMat x = input.images[std::size_t(k)].clone(), y = x.clone(), z = x.clone();
        same->apply(k, input.corners[std::size_t(k)], x, input.masks[std::size_t(k)]);
        peer->apply(k, input.corners[std::size_t(k)], y, input.masks[std::size_t(k)]);
        mine->apply(k, input.corners[std::size_t(k)], z, input.masks[std::size_t(k)]);
        EXPECT_EQ(lwtest::maxAbsDiff(x.getMat(cv::ACCESS_READ), y.getMat(cv::ACCESS_READ)), 0) << k;
        EXPECT_LE(lwtest::maxAbsDiff(z.getMat(cv::ACCESS_READ), y.getMat(cv::ACCESS_READ)), 1) << k;
      }
    }
  }
  std::cout << "largest relative difference of gains and gain maps to OpenCV over " << settings.size()
            << " settings x 3 feeds: one pass " << worst[1] << ", two passes " << worst[2] << std::endl;
  RecordProperty("max_relative_gain_difference_one_pass", testing::PrintToString(worst[1]));
  RecordProperty("max_relative_gain_difference_two_passes", testing::PrintToString(worst[2]));
}

// The point of it all: the overlap agrees much better after compensation.
TEST_F(CompensatorPeer, CompensationShrinksTheOverlapDifference) {
  for (Kind k : {Kind::Gain, Kind::Channels, Kind::BlocksGain, Kind::BlocksChannels}) {
    SCOPED_TRACE(name(k));
    lwtest::ExposurePair p = frame(k, 0);
    const double before = lwtest::overlapMeanAbsDiff(p);
    auto c = ours({k, 1, 1.0, cv::Size(32, 32), 2});
    c->feed(p.corners, p.images, p.masks);
    for (int i = 0; i < 2; ++i)
      c->apply(i, p.corners[std::size_t(i)], p.images[std::size_t(i)], p.masks[std::size_t(i)]);
    const double after = lwtest::overlapMeanAbsDiff(p);
    std::cout << name(k) << ": overlap mean absolute difference " << before << " -> " << after << std::endl;
    RecordProperty(std::string(name(k)) + "_overlap_mad_before_after",
                   testing::PrintToString(before) + " -> " + testing::PrintToString(after));
    EXPECT_GT(before, 15.0);
    EXPECT_LT(after, 0.5 * before);
  }
}
