// The brute-force matcher on the device layer and FastMatcher, against OpenCV's CPU matcher and
// cv::findHomography on the same inputs.
#include <cmath>
#include <map>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "lumaweave/fast_matchers.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

using namespace lumaweave;

namespace {

// SIFT descriptors of a real pair (graf1/graf3 from opencv-doc): the matcher's yardstick input.
struct RealPair {
  std::vector<cv::KeyPoint> kp[2];
  cv::Mat desc[2];
  cv::Size size[2];
  RealPair() {
    auto sift = cv::SIFT::create(800);
    const char* names[2] = {"graf1.png", "graf3.png"};
    for (int i = 0; i < 2; ++i) {
      const cv::Mat img = cv::imread(lwtest::dataPath(names[i]), cv::IMREAD_GRAYSCALE);
      size[i] = img.size();
      sift->detectAndCompute(img, cv::noArray(), kp[i], desc[i]);
    }
  }
  std::vector<ImageFeatures> features() const {
    std::vector<ImageFeatures> f(2);
    for (int i = 0; i < 2; ++i) {
      f[i].img_idx = i;
      f[i].img_size = size[i];
      f[i].keypoints = kp[i];
      f[i].descriptors.upload(desc[i]);
    }
    return f;
  }
};

const RealPair& realPair() {
  static const RealPair pair;
  return pair;
}

ImageFeatures pointFeatures(int idx, cv::Size size, const std::vector<cv::Point2f>& pts) {
  ImageFeatures f;
  f.img_idx = idx;
  f.img_size = size;
  for (const auto& p : pts) f.keypoints.emplace_back(p, 5.f);
  return f;
}

}  // namespace

TEST(BFMatcher, KnnEqualsOpenCVOnRealDescriptors) {
  const RealPair& p = realPair();
  ASSERT_GT(p.desc[0].rows, 500);
  std::vector<std::vector<cv::DMatch>> expected, got;
  cv::BFMatcher(cv::NORM_L2).knnMatch(p.desc[0], p.desc[1], expected, 2);
  auto m = cuda::DescriptorMatcher::createBFMatcher(cv::NORM_L2);
  m->knnMatch(cuda::GpuMat(p.desc[0]), cuda::GpuMat(p.desc[1]), got, 2);
  ASSERT_EQ(got.size(), expected.size());
  int swapped_ties = 0;
  for (std::size_t q = 0; q < got.size(); ++q) {
    ASSERT_EQ(got[q].size(), 2u);
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(got[q][j].queryIdx, int(q));
      EXPECT_NEAR(got[q][j].distance, expected[q][j].distance, 1e-4f * expected[q][j].distance + 1e-4f);
      if (got[q][j].trainIdx != expected[q][j].trainIdx) {
        // Only a near-tie may come out in the other order.
        ++swapped_ties;
        EXPECT_NEAR(expected[q][0].distance, expected[q][1].distance, 1e-3f * expected[q][0].distance) << q;
      }
    }
  }
  EXPECT_LE(swapped_ties, 2);
}

TEST(BFMatcher, MaskFewTrainRowsAndBadInput) {
  cv::Mat query(3, 4, CV_32F), train(5, 4, CV_32F);
  cv::randu(query, 0, 1);
  cv::randu(train, 0, 1);
  auto m = cuda::DescriptorMatcher::createBFMatcher();
  std::vector<std::vector<cv::DMatch>> got, expected;

  cv::Mat mask(3, 5, CV_8U, cv::Scalar(255));
  mask.col(0).setTo(0);
  mask.row(1).setTo(0);
  m->knnMatch(cuda::GpuMat(query), cuda::GpuMat(train), got, 2, cuda::GpuMat(mask));
  cv::BFMatcher(cv::NORM_L2).knnMatch(query, train, expected, 2, mask);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[1].empty());  // every pair of query 1 masked out
  for (int q : {0, 2}) {
    ASSERT_EQ(got[q].size(), 2u);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(got[q][j].trainIdx, expected[q][j].trainIdx);
  }
  m->knnMatch(cuda::GpuMat(query), cuda::GpuMat(train), got, 2, cuda::GpuMat(mask), true);
  EXPECT_EQ(got.size(), 2u);  // compact: the empty list dropped

  m->knnMatch(cuda::GpuMat(query), cuda::GpuMat(train.row(3)), got, 2);  // one train row: one candidate each
  for (const auto& l : got) {
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].trainIdx, 0);
  }
  m->knnMatch(cuda::GpuMat(query), cuda::GpuMat(train), got, 1);
  for (const auto& l : got) EXPECT_EQ(l.size(), 1u);
  m->knnMatch(cuda::GpuMat(query), cuda::GpuMat(), got, 2);
  EXPECT_TRUE(got.empty());

  EXPECT_THROW(m->knnMatch(cuda::GpuMat(query), cuda::GpuMat(train.colRange(0, 3).clone()), got, 2), cv::Exception);
  cv::Mat query8u;
  query.convertTo(query8u, CV_8U);
  EXPECT_THROW(m->knnMatch(cuda::GpuMat(query8u), cuda::GpuMat(train), got, 2), cv::Exception);
  EXPECT_THROW(m->knnMatch(cuda::GpuMat(query), cuda::GpuMat(train), got, 3), cv::Exception);
  EXPECT_THROW(m->knnMatch(cuda::GpuMat(query), cuda::GpuMat(train), got, 2, cuda::GpuMat(cv::Mat(2, 5, CV_8U))),
               cv::Exception);
  EXPECT_THROW(cuda::DescriptorMatcher::createBFMatcher(cv::NORM_HAMMING), cv::Exception);
  const cv::Mat wide(3, 129, CV_32F, cv::Scalar(0.5));  // longer than any descriptor the kernel stages
  EXPECT_THROW(m->knnMatch(cuda::GpuMat(wide), cuda::GpuMat(wide), got, 2), cv::Exception);
}

TEST(FastMatcher, MatchIsKnnWithTheInclusiveRatioTest) {
  const RealPair& p = realPair();
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_L2).knnMatch(p.desc[0], p.desc[1], knn, 2);
  for (float conf : {0.f, 0.3f, 1.f}) {
    std::vector<cv::DMatch> expected;
    for (const auto& l : knn)
      if (l[0].distance <= (1.f - conf) * l[1].distance) expected.push_back(l[0]);
    FastMatcher fm(conf, 3.f, 4, 4);
    MatchesInfo info;
    info.num_inliers = 7;  // match touches nothing but the matches
    info.matches.emplace_back(1, 2, 3.f);
    const std::string out = lwtest::captureStdout([&] { fm.match(p.features(), info); });
    EXPECT_EQ(out, "matches for 1->2: " + std::to_string(info.matches.size()) + "\n");
    EXPECT_EQ(info.num_inliers, 7);
    // The same decision for every query, but where float rounding can tip it: a nearest pair in a
    // near-tie, or a ratio within rounding of the bound.
    std::map<int, cv::DMatch> kept;
    for (const auto& m : info.matches) kept[m.queryIdx] = m;
    int borderline = 0;
    for (const auto& l : knn) {
      const bool want = l[0].distance <= (1.f - conf) * l[1].distance;
      const bool tipping = std::abs(l[0].distance - (1.f - conf) * l[1].distance) <= 1e-4f * l[1].distance ||
                           std::abs(l[0].distance - l[1].distance) <= 1e-4f * l[1].distance;
      const auto it = kept.find(l[0].queryIdx);
      if (tipping) {
        ++borderline;
        continue;
      }
      ASSERT_EQ(it != kept.end(), want) << "query " << l[0].queryIdx << " conf " << conf;
      if (want) {
        EXPECT_EQ(it->second.trainIdx, l[0].trainIdx);
      }
    }
    EXPECT_LE(borderline, 3) << conf;
    if (conf == 1.f) {
      for (const auto& m : info.matches) EXPECT_EQ(m.distance, 0.f);
    }
  }
  // The test is inclusive: a best distance exactly (1 - conf) times the second passes.
  cv::Mat q = (cv::Mat_<float>(1, 2) << 0, 0), t = (cv::Mat_<float>(2, 2) << 1, 0, 2, 0);
  std::vector<ImageFeatures> f(2);
  f[0].descriptors.upload(q);
  f[1].descriptors.upload(t);
  MatchesInfo info;
  lwtest::captureStdout([&] { FastMatcher(0.5f, 3.f, 4, 4).match(f, info); });
  EXPECT_EQ(info.matches.size(), 1u);
  // A single train descriptor gives every query one candidate: nothing is kept.
  f[1].descriptors.upload(t.row(0));
  lwtest::captureStdout([&] { FastMatcher(0.f, 3.f, 4, 4).match(f, info); });
  EXPECT_TRUE(info.matches.empty());
  // No descriptors at all (a flat image found no keypoints): no match, no crash.
  f[0].descriptors.release();
  lwtest::captureStdout([&] { FastMatcher(0.f, 3.f, 4, 4).match(f, info); });
  EXPECT_TRUE(info.matches.empty());
}

TEST(FastMatcher, RefineEqualsFindHomographyOnCentredPoints) {
  // Image 1 is image 0 moved by (10, 5), in images of different sizes: centred, that is a
  // translation by (10 - 150 + 100, 5 - 75 + 50) = (-40, -20).
  cv::RNG rng(3);
  std::vector<cv::Point2f> p0, p1;
  std::vector<cv::DMatch> matches;
  for (int i = 0; i < 100; ++i) {
    const cv::Point2f a(rng.uniform(0.f, 200.f), rng.uniform(0.f, 100.f));
    p0.push_back(a);
    // 38 true matches, 62 far-off ones
    p1.push_back(i < 38 ? a + cv::Point2f(10, 5) : cv::Point2f(rng.uniform(0.f, 300.f), rng.uniform(0.f, 150.f)));
    matches.emplace_back(i, i, 1.f);
  }
  std::vector<ImageFeatures> f{pointFeatures(0, cv::Size(200, 100), p0), pointFeatures(1, cv::Size(300, 150), p1)};
  MatchesInfo info;
  info.matches = matches;
  FastMatcher fm(0.3f, 3.f, 4, 4);
  const std::string out = lwtest::captureStdout([&] { fm.refine(f, info); });
  EXPECT_EQ(info.num_inliers, 38);
  EXPECT_DOUBLE_EQ(info.confidence, 1.0);  // 38 / (8 + 0.3 * 100)
  ASSERT_EQ(info.inliers_mask.size(), 100u);
  ASSERT_FALSE(info.H.empty());
  EXPECT_LT(cv::norm(info.H - (cv::Mat_<double>(3, 3) << 1, 0, -40, 0, 1, -20, 0, 0, 1)), 1e-3);
  EXPECT_NE(out.find("Refine transfrom...\nH:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("num_inliers: 38\nconfidence: 1\n"), std::string::npos) << out;

  // The first pass is cv::findHomography with the same parameters on the same centred points.
  cv::Mat src(1, 100, CV_32FC2), dst(1, 100, CV_32FC2);
  for (int i = 0; i < 100; ++i) {
    src.at<cv::Point2f>(0, i) = p0[i] - cv::Point2f(100, 50);
    dst.at<cv::Point2f>(0, i) = p1[i] - cv::Point2f(150, 75);
  }
  std::vector<uchar> mask;
  cv::findHomography(src, dst, cv::RANSAC, 3.0, mask, 2000, 0.995);
  EXPECT_EQ(info.inliers_mask, mask);

  // Copies own their homography.
  MatchesInfo copy = info;
  copy.H.at<double>(0, 0) = 5;
  EXPECT_NE(info.H.at<double>(0, 0), 5);
}

TEST(FastMatcher, RefineEdgeCases) {
  std::vector<cv::Point2f> p0, p1;
  for (int i = 0; i < 400; ++i) {
    p0.emplace_back(float(i % 20) * 10.f, float(i / 20) * 5.f);
    p1.push_back(p0.back() + cv::Point2f(3, 4));
  }
  std::vector<ImageFeatures> f{pointFeatures(0, cv::Size(200, 100), p0), pointFeatures(1, cv::Size(200, 100), p1)};
  FastMatcher fm(0.3f, 3.f, 4, 4);

  MatchesInfo all;
  for (int i = 0; i < 400; ++i) all.matches.emplace_back(i, i, 0.f);
  lwtest::captureStdout([&] { fm.refine(f, all); });
  EXPECT_EQ(all.num_inliers, 400);
  EXPECT_EQ(all.confidence, 0.0);  // 400 / 128 = 3.125 is above 3: taken for implausible

  MatchesInfo twenty;
  for (int i = 0; i < 20; ++i) twenty.matches.emplace_back(i * 7, i * 7, 0.f);
  lwtest::captureStdout([&] { fm.refine(f, twenty); });
  EXPECT_NEAR(twenty.confidence, 20 / 14.0, 1e-12);

  MatchesInfo three;
  for (int i = 0; i < 3; ++i) three.matches.emplace_back(i, i, 0.f);
  three.num_inliers = 9;
  three.confidence = 0.5;
  const std::string out = lwtest::captureStdout([&] { fm.refine(f, three); });
  EXPECT_EQ(out, "Refine transfrom...\nmatches_info.matches.size() < 4\n");
  EXPECT_EQ(three.num_inliers, 9);
  EXPECT_EQ(three.confidence, 0.5);
  EXPECT_TRUE(three.H.empty());

  // Too few inliers: the first pass stays and says so.
  FastMatcher strict(0.3f, 3.f, 4, 500);
  MatchesInfo few = all;
  const std::string out2 = lwtest::captureStdout([&] { strict.refine(f, few); });
  EXPECT_NE(out2.find("matches_info.num_inliers < 500\n"), std::string::npos) << out2;
  EXPECT_FALSE(few.H.empty());

  // All points on one spot: no homography, and none is kept.
  std::vector<ImageFeatures> same{pointFeatures(0, cv::Size(10, 10), std::vector<cv::Point2f>(8, cv::Point2f(1, 1))),
                                  pointFeatures(1, cv::Size(10, 10), std::vector<cv::Point2f>(8, cv::Point2f(2, 2)))};
  MatchesInfo flat;
  for (int i = 0; i < 8; ++i) flat.matches.emplace_back(i, i, 0.f);
  flat.num_inliers = 3;
  const std::string out3 = lwtest::captureStdout([&] { fm.refine(same, flat); });
  EXPECT_NE(out3.find("Homography failed."), std::string::npos) << out3;
  EXPECT_TRUE(flat.H.empty());
  EXPECT_EQ(flat.num_inliers, 3);

  // Indices outside the keypoint lists, and a wrong number of feature sets: errors, not crashes.
  MatchesInfo bad;
  for (int i = 0; i < 4; ++i) bad.matches.emplace_back(i, i == 3 ? 400 : i, 0.f);
  lwtest::captureStdout([&] { EXPECT_THROW(fm.refine(f, bad), cv::Exception); });
  std::vector<ImageFeatures> one{f[0]};
  EXPECT_THROW(fm.match(one, bad), cv::Exception);
  EXPECT_THROW(fm.refine(one, bad), cv::Exception);
}
