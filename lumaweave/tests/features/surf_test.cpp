// SURF (cuda::SURF_CUDA and the cv::Feature2D lumaweave::SURF, one set of kernels): quality on
// real benchmark pairs with OpenCV's SIFT and ORB as the yardstick, rotation invariance, the
// keypoint conventions, masks and limits, and bad input.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/matchers.hpp>

#include "lumaweave/cuda/runtime.hpp"
#include "lumaweave/cuda/surf.hpp"
#include "lumaweave/surf.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;

namespace {

cv::Mat grey(const std::string& name) { return cv::imread(lwtest::dataPath(name), cv::IMREAD_GRAYSCALE); }

// The ground truth of the Graffiti pair: an OpenCV matrix file; the nine numbers follow <data>.
cv::Matx33d readHomography(const std::string& name) {
  std::ifstream in(lwtest::dataPath(name));
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::size_t at = s.find("<data>");
  cv::Matx33d H = cv::Matx33d::zeros();
  if (at == std::string::npos) {
    ADD_FAILURE() << "no <data> in " << name;
    return H;
  }
  std::istringstream values(s.substr(at + 6));
  for (int i = 0; i < 9; ++i) values >> H.val[i];
  EXPECT_FALSE(values.fail()) << name;
  return H;
}

cv::Point2f apply(const cv::Matx33d& H, cv::Point2f p) {
  const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
  return cv::Point2f(float(q[0] / q[2]), float(q[1] / q[2]));
}

// Linear size change of H around p: sqrt of the Jacobian's determinant.
double localScale(const cv::Matx33d& H, cv::Point2f p) {
  const float e = 1.f;
  const cv::Point2f c = apply(H, p), dx = apply(H, p + cv::Point2f(e, 0)) - c, dy = apply(H, p + cv::Point2f(0, e)) - c;
  return std::sqrt(std::abs(double(dx.x) * dy.y - double(dx.y) * dy.x)) / e;
}

struct Quality {
  int keypoints[2] = {0, 0};
  int comparable = 0, repeated = 0;  // keypoints of image 1 that land inside image 2; re-found
  int matches = 0, correct = 0;      // ratio-test matches; those that agree with H
  double repeatability() const { return comparable ? double(repeated) / comparable : 0.0; }
  double precision() const { return matches ? double(correct) / matches : 0.0; }
};

// Repeatability: a keypoint of image 1 mapped by H finds one of image 2 within 2.5 px whose
// size is within a factor 1.5 of the mapped size. Precision: share of the matches passing the
// 0.8 ratio test that land within 3 px of where H puts them.
Quality evaluate(cv::Feature2D& f, const cv::Mat& img1, const cv::Mat& img2, const cv::Matx33d& H) {
  Quality q;
  std::vector<cv::KeyPoint> kp1, kp2;
  cv::Mat d1, d2;
  f.detectAndCompute(img1, cv::noArray(), kp1, d1);
  f.detectAndCompute(img2, cv::noArray(), kp2, d2);
  q.keypoints[0] = int(kp1.size());
  q.keypoints[1] = int(kp2.size());
  const cv::Rect inside(0, 0, img2.cols, img2.rows);
  for (const cv::KeyPoint& a : kp1) {
    const cv::Point2f p = apply(H, a.pt);
    if (!inside.contains(cv::Point(p))) continue;
    ++q.comparable;
    const double want = a.size * localScale(H, a.pt);
    for (const cv::KeyPoint& b : kp2) {
      const double ratio = b.size / want;
      if (cv::norm(b.pt - p) <= 2.5 && ratio <= 1.5 && ratio >= 1 / 1.5) {
        ++q.repeated;
        break;
      }
    }
  }
  if (d1.empty() || d2.empty()) return q;
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(f.defaultNorm()).knnMatch(d1, d2, knn, 2);
  for (const auto& m : knn) {
    if (m.size() < 2 || m[0].distance >= 0.8f * m[1].distance) continue;
    ++q.matches;
    if (cv::norm(apply(H, kp1[std::size_t(m[0].queryIdx)].pt) - kp2[std::size_t(m[0].trainIdx)].pt) <= 3.0)
      ++q.correct;
  }
  return q;
}

void print(const char* pair, const char* name, const Quality& q) {
  std::printf("  %-8s %-8s keypoints %5d / %5d  repeatability %5.1f%% (%d of %d)  precision %5.1f%% (%d of %d)\n",
              pair, name, q.keypoints[0], q.keypoints[1], 100 * q.repeatability(), q.repeated, q.comparable,
              100 * q.precision(), q.correct, q.matches);
}

struct Comparison {
  Quality surf, sift, orb;
};

Comparison compareOn(const char* pair, const cv::Mat& a, const cv::Mat& b, const cv::Matx33d& H, double hessian) {
  Comparison c;
  c.surf = evaluate(*lumaweave::SURF::create(hessian), a, b, H);
  c.sift = evaluate(*cv::SIFT::create(), a, b, H);
  c.orb = evaluate(*cv::ORB::create(2000), a, b, H);
  print(pair, "SURF", c.surf);
  print(pair, "SIFT", c.sift);
  print(pair, "ORB", c.orb);
  return c;
}

}  // namespace

// ------------------------------------------------------------------------------ quality
// On OpenCV's response scale, 300 finds more keypoints than SIFT on graf1; the weak ones among
// them make the ratio test a little less precise than SIFT's.
TEST(SurfQuality, GrafAgainstSiftAndOrb) {
  const cv::Mat a = grey("graf1.png"), b = grey("graf3.png");
  ASSERT_FALSE(a.empty() || b.empty());
  const Comparison c = compareOn("graf1/3", a, b, readHomography("H1to3p.xml"), 300);
  EXPECT_GT(c.surf.keypoints[0], 2000);
  EXPECT_GT(c.surf.correct, 150);
  EXPECT_GT(c.surf.precision(), 0.75 * c.sift.precision());
  EXPECT_GT(c.surf.repeatability(), 0.25);
}

namespace {

// The Leuven pair has no published ground truth here: the homography comes from SIFT matches
// with RANSAC, the same reference for all three detectors.
cv::Matx33d leuvenHomography(const cv::Mat& a, const cv::Mat& b) {
  auto sift = cv::SIFT::create();
  std::vector<cv::KeyPoint> k1, k2;
  cv::Mat d1, d2;
  sift->detectAndCompute(a, cv::noArray(), k1, d1);
  sift->detectAndCompute(b, cv::noArray(), k2, d2);
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_L2).knnMatch(d1, d2, knn, 2);
  std::vector<cv::Point2f> p1, p2;
  for (const auto& m : knn)
    if (m.size() == 2 && m[0].distance < 0.7f * m[1].distance) {
      p1.push_back(k1[std::size_t(m[0].queryIdx)].pt);
      p2.push_back(k2[std::size_t(m[0].trainIdx)].pt);
    }
  std::vector<unsigned char> inliers;
  const cv::Mat H = cv::findHomography(p1, p2, cv::RANSAC, 2.0, inliers, 5000, 0.999);
  EXPECT_FALSE(H.empty());
  EXPECT_GT(cv::countNonZero(inliers), 100);
  return H.empty() ? cv::Matx33d::eye() : cv::Matx33d(H);
}

}  // namespace

TEST(SurfQuality, LeuvenAgainstSiftAndOrb) {
  const cv::Mat a = grey("leuvenA.jpg"), b = grey("leuvenB.jpg");
  ASSERT_FALSE(a.empty() || b.empty());
  const Comparison c = compareOn("leuven", a, b, leuvenHomography(a, b), 50);
  // A strong perspective change: SURF keeps a good share of SIFT's precision here.
  EXPECT_GT(c.surf.matches, 100);
  EXPECT_GT(c.surf.precision(), 0.6 * c.sift.precision());
  EXPECT_GT(c.surf.repeatability(), 0.15);
}

// The thresholds users carry over from OpenCV's SURF, on both pairs: keypoints, repeatability
// and precision per threshold, SIFT and ORB once per pair. On OpenCV's response scale 400 still
// finds more than a thousand keypoints on these photos.
TEST(SurfQuality, ThresholdsUsersSet) {
  const cv::Mat g1 = grey("graf1.png"), g3 = grey("graf3.png"), la = grey("leuvenA.jpg"), lb = grey("leuvenB.jpg");
  ASSERT_FALSE(g1.empty() || g3.empty() || la.empty() || lb.empty());
  struct Pair {
    const char* name;
    const cv::Mat &a, &b;
    cv::Matx33d H;
  };
  const Pair pairs[] = {{"graf1/3", g1, g3, readHomography("H1to3p.xml")}, {"leuven", la, lb, leuvenHomography(la, lb)}};
  for (const Pair& p : pairs) {
    const Quality sift = evaluate(*cv::SIFT::create(), p.a, p.b, p.H);
    print(p.name, "SIFT", sift);
    print(p.name, "ORB", evaluate(*cv::ORB::create(2000), p.a, p.b, p.H));
    for (const double threshold : {100.0, 200.0, 300.0, 400.0}) {
      const Quality q = evaluate(*lumaweave::SURF::create(threshold), p.a, p.b, p.H);
      char name[16];
      std::snprintf(name, sizeof name, "SURF%.0f", threshold);
      print(p.name, name, q);
      EXPECT_GT(q.keypoints[0], 1000) << p.name << " " << threshold;
      EXPECT_GT(q.precision(), 0.6 * sift.precision()) << p.name << " " << threshold;
    }
  }
}

// ------------------------------------------------------------------------------ rotation
namespace {

struct RotationCase {
  double degrees;
};

class SurfRotation : public ::testing::TestWithParam<RotationCase> {};

}  // namespace

// Keypoints inside the disc both images show are found again at the rotated place (within
// 2.5 px, or a tenth of the size for large ones, and at a size within a factor 1.5), and the
// nearest descriptor of the rotated image is the one found again.
TEST_P(SurfRotation, RefindsAndMatchesItsKeypoints) {
  const cv::Mat src = grey("graf1.png");
  ASSERT_FALSE(src.empty());
  const cv::Point2f centre((src.cols - 1) / 2.f, (src.rows - 1) / 2.f);
  const cv::Mat R = cv::getRotationMatrix2D(centre, GetParam().degrees, 1.0);
  cv::Mat rotated;
  cv::warpAffine(src, rotated, R, src.size(), cv::INTER_LINEAR);
  auto surf = lumaweave::SURF::create(200);
  std::vector<cv::KeyPoint> k1, k2;
  cv::Mat d1, d2;
  surf->detectAndCompute(src, cv::noArray(), k1, d1);
  surf->detectAndCompute(rotated, cv::noArray(), k2, d2);
  std::vector<cv::DMatch> nearest;
  cv::BFMatcher(cv::NORM_L2).match(d1, d2, nearest);
  ASSERT_EQ(nearest.size(), k1.size());

  const cv::Matx23d A(R);
  const float radius = std::min(src.cols, src.rows) / 2.f - 20.f;
  int inside = 0, refound = 0, matched = 0;
  for (std::size_t i = 0; i < k1.size(); ++i) {
    const cv::KeyPoint& a = k1[i];
    if (cv::norm(a.pt - centre) > radius) continue;
    ++inside;
    const cv::Point2f p(float(A(0, 0) * a.pt.x + A(0, 1) * a.pt.y + A(0, 2)),
                        float(A(1, 0) * a.pt.x + A(1, 1) * a.pt.y + A(1, 2)));
    const double tol = std::max(2.5, 0.1 * a.size);
    for (const cv::KeyPoint& b : k2) {
      const double ratio = b.size / a.size;
      if (cv::norm(b.pt - p) <= tol && ratio <= 1.5 && ratio >= 1 / 1.5) {
        ++refound;
        if (cv::norm(k2[std::size_t(nearest[i].trainIdx)].pt - p) <= tol) ++matched;
        break;
      }
    }
  }
  std::printf("  rotated %.0f deg: %d keypoints inside, re-found %.1f%%, matched %.1f%% of those\n",
              GetParam().degrees, inside, 100.0 * refound / std::max(inside, 1),
              100.0 * matched / std::max(refound, 1));
  ASSERT_GT(inside, 200);
  // A quarter turn maps the box filters onto themselves. Between, they are a coarse stand-in for
  // the Gaussian derivatives, and with OpenCV's per-lobe weights Dxy counts about 2.5 times more
  // in the determinant than a rotation-balanced Hessian would give it, so a share of the maxima
  // move or vanish at 30 degrees.
  const bool quarter = GetParam().degrees == 90;
  EXPECT_GE(refound, (quarter ? 0.9 : 0.5) * inside);
  EXPECT_GE(matched, (quarter ? 0.9 : 0.55) * refound);
}

INSTANTIATE_TEST_SUITE_P(SurfAngles, SurfRotation, ::testing::Values(RotationCase{30}, RotationCase{90}),
                         [](const ::testing::TestParamInfo<RotationCase>& i) {
                           return "deg" + std::to_string(int(i.param.degrees));
                         });

// ------------------------------------------------------------------------------ keypoints
TEST(SurfKeypoints, FieldsFollowOpenCVConventions) {
  const cv::Mat img = grey("graf1.png");
  for (const bool upright : {false, true})
    for (const bool extended : {false, true}) {
      SCOPED_TRACE(std::string(upright ? "upright" : "oriented") + (extended ? " extended" : ""));
      auto surf = lumaweave::SURF::create(300, 4, 3, extended, upright);
      std::vector<cv::KeyPoint> kp;
      cv::Mat desc;
      surf->detectAndCompute(img, cv::noArray(), kp, desc);
      ASSERT_GT(kp.size(), 100u);
      ASSERT_EQ(desc.rows, int(kp.size()));
      ASSERT_EQ(desc.cols, extended ? 128 : 64);
      ASSERT_EQ(desc.type(), CV_32F);
      EXPECT_EQ(surf->descriptorSize(), desc.cols);
      int positive = 0;
      for (std::size_t i = 0; i < kp.size(); ++i) {
        const cv::KeyPoint& k = kp[i];
        EXPECT_GE(k.pt.x, 0.f);
        EXPECT_GE(k.pt.y, 0.f);
        EXPECT_LT(k.pt.x, float(img.cols));
        EXPECT_LT(k.pt.y, float(img.rows));
        EXPECT_GT(k.response, 300.f);
        if (i > 0) {
          EXPECT_LE(k.response, kp[i - 1].response);  // strongest first
        }
        EXPECT_TRUE(k.octave >= 0 && k.octave < 4);
        // Octave o holds the filter sides 3 * (2^(o+1) * (l + 1) + 1), interpolated by up to one
        // layer step either way around a middle layer.
        const float first = float(3 * ((2 << k.octave) + 1)), step = float(6 << k.octave);
        EXPECT_GE(k.size, first) << k.octave;
        EXPECT_LE(k.size, first + 4 * step) << k.octave;
        EXPECT_TRUE(k.class_id == 1 || k.class_id == -1);
        positive += k.class_id == 1;
        if (upright)
          EXPECT_EQ(k.angle, -1.f);
        else
          EXPECT_TRUE(k.angle >= 0.f && k.angle < 360.f) << k.angle;
        EXPECT_NEAR(cv::norm(desc.row(int(i))), 1.0, 1e-4);
      }
      // Real images have blobs of both kinds.
      EXPECT_GT(positive, 0);
      EXPECT_LT(positive, int(kp.size()));
    }
}

// A dark Gaussian blob: one keypoint at its centre, positive Laplacian, a size that grows with it.
TEST(SurfKeypoints, FindsABlobAtItsCentreAndScale) {
  float last_size = 0.f;
  for (const double sigma : {3.0, 6.0, 12.0}) {
    cv::Mat f(200, 220, CV_32F);
    for (int y = 0; y < f.rows; ++y)
      for (int x = 0; x < f.cols; ++x)
        f.at<float>(y, x) = float(200 - 150 * std::exp(-((x - 110.3) * (x - 110.3) + (y - 90.7) * (y - 90.7)) /
                                                      (2 * sigma * sigma)));
    cv::Mat img;
    f.convertTo(img, CV_8U);
    std::vector<cv::KeyPoint> kp;
    cv::Mat desc;
    lumaweave::SURF::create(100)->detectAndCompute(img, cv::noArray(), kp, desc);
    ASSERT_FALSE(kp.empty()) << sigma;
    EXPECT_NEAR(kp[0].pt.x, 110.3, 0.35) << sigma;
    EXPECT_NEAR(kp[0].pt.y, 90.7, 0.35) << sigma;
    EXPECT_EQ(kp[0].class_id, 1);
    EXPECT_GT(kp[0].size, 1.5f * last_size) << sigma;
    last_size = kp[0].size;
    // Inverted: a bright blob on a dark ground has a negative Laplacian.
    lumaweave::SURF::create(100)->detectAndCompute(255 - img, cv::noArray(), kp, desc);
    ASSERT_FALSE(kp.empty());
    EXPECT_EQ(kp[0].class_id, -1);
  }
}

// ------------------------------------------------------------------------------ SURF_CUDA
namespace {

void expectSame(const std::vector<cv::KeyPoint>& a, const cv::Mat& da, const std::vector<cv::KeyPoint>& b,
                const cv::Mat& db) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].pt, b[i].pt) << i;
    EXPECT_EQ(a[i].size, b[i].size) << i;
    EXPECT_EQ(a[i].angle, b[i].angle) << i;
    EXPECT_EQ(a[i].response, b[i].response) << i;
    EXPECT_EQ(a[i].octave, b[i].octave) << i;
    EXPECT_EQ(a[i].class_id, b[i].class_id) << i;
  }
  ASSERT_EQ(da.size(), db.size());
  if (!da.empty()) {
    EXPECT_EQ(cv::norm(da, db, cv::NORM_INF), 0.0);
  }
}

}  // namespace

// One set of kernels behind both faces, and no dependence on the order blocks run in.
TEST(SurfCuda, AgreesExactlyWithFeature2DAndWithItself) {
  const cv::Mat colour = lwtest::sceneImage(cv::Size(960, 540));
  cv::Mat img;
  cv::cvtColor(colour, img, cv::COLOR_BGR2GRAY);
  for (const bool extended : {false, true}) {
    auto dev = lc::SURF_CUDA::create(150, 4, 3, extended, 0.f, false);
    EXPECT_EQ(dev->descriptorSize(), extended ? 128 : 64);
    EXPECT_EQ(dev->defaultNorm(), cv::NORM_L2);
    std::vector<cv::KeyPoint> kd, kd2, kf;
    lc::GpuMat d_desc, d_desc2;
    const lc::GpuMat d_img(img);
    (*dev)(d_img, lc::GpuMat(), kd, d_desc);
    (*dev)(d_img, lc::GpuMat(), kd2, d_desc2);
    cv::Mat hd, hd2, hf;
    d_desc.download(hd);
    d_desc2.download(hd2);
    ASSERT_GT(kd.size(), 100u);
    expectSame(kd, hd, kd2, hd2);
    // The Feature2D converts colour to grey as cv::cvtColor does.
    lumaweave::SURF::create(150, 4, 3, extended)->detectAndCompute(colour, cv::noArray(), kf, hf);
    expectSame(kd, hd, kf, hf);
    // The detect-only call gives the same keypoints.
    std::vector<cv::KeyPoint> only;
    (*dev)(d_img, lc::GpuMat(), only);
    expectSame(kd, cv::Mat(), only, cv::Mat());
  }
}

// The calibrator's configuration: at most keypointsRatio * area keypoints, the strongest ones.
TEST(SurfCuda, KeypointsRatioKeepsTheStrongest) {
  cv::Mat img;
  cv::cvtColor(lwtest::sceneImage(cv::Size(960, 540)), img, cv::COLOR_BGR2GRAY);
  const lc::GpuMat d_img(img);
  std::vector<cv::KeyPoint> all, limited;
  lc::GpuMat d_all, d_limited;
  (*lc::SURF_CUDA::create(20, 4, 2, false, 0.f, false))(d_img, lc::GpuMat(), all, d_all);
  const float ratio = 0.001f;
  const std::size_t limit = std::size_t(ratio * img.total());
  ASSERT_GT(all.size(), 2 * limit);
  (*lc::SURF_CUDA::create(20, 4, 2, false, ratio, false))(d_img, lc::GpuMat(), limited, d_limited);
  ASSERT_EQ(limited.size(), limit);
  cv::Mat ha, hl;
  d_all.download(ha);
  d_limited.download(hl);
  expectSame(std::vector<cv::KeyPoint>(all.begin(), all.begin() + long(limit)), ha.rowRange(0, int(limit)), limited,
             hl);
}

// A mask only filters: the masked run finds exactly the unmasked run's keypoints on non-zero
// mask pixels. A mask given as a ROI with a pitch works as well.
TEST(SurfCuda, MaskKeepsExactlyTheKeypointsOnIt) {
  cv::Mat img;
  cv::cvtColor(lwtest::sceneImage(cv::Size(640, 480)), img, cv::COLOR_BGR2GRAY);
  cv::Mat big(img.rows + 10, img.cols + 30, CV_8UC1, cv::Scalar(0));
  cv::Mat mask = big(cv::Rect(20, 5, img.cols, img.rows));
  cv::circle(mask, cv::Point(300, 260), 170, cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Rect(0, 0, 120, 90), cv::Scalar(7), cv::FILLED);
  auto surf = lc::SURF_CUDA::create(100, 4, 2, false, 0.f, false);
  const lc::GpuMat d_img(img);
  lc::GpuMat d_big(big);
  const lc::GpuMat d_mask = d_big(cv::Rect(20, 5, img.cols, img.rows));
  std::vector<cv::KeyPoint> all, masked;
  (*surf)(d_img, lc::GpuMat(), all);
  (*surf)(d_img, d_mask, masked);
  std::vector<cv::KeyPoint> expected;
  for (const cv::KeyPoint& k : all)
    if (mask.at<uchar>(int(std::floor(k.pt.y + 0.5f)), int(std::floor(k.pt.x + 0.5f)))) expected.push_back(k);
  ASSERT_GT(expected.size(), 20u);
  ASSERT_LT(expected.size(), all.size());
  expectSame(expected, cv::Mat(), masked, cv::Mat());
}

// Describing given keypoints gives what detection described (Feature2D::compute and the
// provided-keypoints call); keypoints off the mask are dropped.
TEST(SurfCuda, ProvidedKeypointsAreDescribedAsDetected) {
  const cv::Mat img = grey("graf1.png");
  auto surf = lumaweave::SURF::create(300);
  std::vector<cv::KeyPoint> kp;
  cv::Mat desc;
  surf->detectAndCompute(img, cv::noArray(), kp, desc);
  ASSERT_GT(kp.size(), 50u);
  std::vector<cv::KeyPoint> given = kp;
  for (cv::KeyPoint& k : given) k.angle = 12.f;  // recomputed
  cv::Mat again;
  surf->compute(img, given, again);
  expectSame(kp, desc, given, again);

  auto dev = lc::SURF_CUDA::create(300, 4, 3, false, 0.f, false);
  cv::Mat mask(img.size(), CV_8UC1, cv::Scalar(0));
  mask(cv::Rect(0, 0, img.cols / 2, img.rows)).setTo(255);
  given = kp;
  given.emplace_back(cv::Point2f(-50.f, 3.f), 20.f);  // off the image
  lc::GpuMat d_desc;
  (*dev)(lc::GpuMat(img), lc::GpuMat(mask), given, d_desc, true);
  ASSERT_EQ(d_desc.rows, int(given.size()));
  ASSERT_FALSE(given.empty());
  for (const cv::KeyPoint& k : given) EXPECT_LT(k.pt.x, img.cols / 2.f + 0.5f);
}

// A warm detector on images of one size allocates no device memory.
TEST(SurfCuda, WarmCallsAllocateNothing) {
  cv::Mat img;
  cv::cvtColor(lwtest::sceneImage(cv::Size(960, 540)), img, cv::COLOR_BGR2GRAY);
  auto surf = lc::SURF_CUDA::create(300, 4, 2, false, 0.01f, false);
  const lc::GpuMat d_img(img);
  std::vector<cv::KeyPoint> kp;
  lc::GpuMat desc;
  (*surf)(d_img, lc::GpuMat(), kp, desc);
  ASSERT_FALSE(kp.empty());
  const auto before = lc::counters().allocations;
  for (int i = 0; i < 3; ++i) (*surf)(d_img, lc::GpuMat(), kp, desc);
  EXPECT_EQ(lc::counters().allocations, before);
  surf->releaseMemory();
  (*surf)(d_img, lc::GpuMat(), kp, desc);
  EXPECT_FALSE(kp.empty());
}

// ------------------------------------------------------------------------------ stitching
// computeImageFeatures and BestOf2NearestMatcher on two overlapping views of a real photo.
TEST(SurfFeature2D, WorksWithTheStitchingPipeline) {
  const cv::Mat scene = lwtest::sceneImage();
  const int w = scene.cols * 2 / 3;
  const std::vector<cv::Mat> views{scene(cv::Rect(0, 0, w, scene.rows)).clone(),
                                   scene(cv::Rect(scene.cols - w, 0, w, scene.rows)).clone()};
  std::vector<cv::detail::ImageFeatures> features;
  cv::detail::computeImageFeatures(lumaweave::SURF::create(100), views, features);
  ASSERT_EQ(features.size(), 2u);
  for (const auto& f : features) {
    EXPECT_GT(f.keypoints.size(), 30u);
    EXPECT_EQ(f.descriptors.rows, int(f.keypoints.size()));
    EXPECT_EQ(f.descriptors.type(), CV_32F);
  }
  std::vector<cv::detail::MatchesInfo> pairwise;
  cv::detail::BestOf2NearestMatcher matcher(false, 0.3f);
  matcher(features, pairwise);
  matcher.collectGarbage();
  const cv::detail::MatchesInfo& m = pairwise[1];  // image 0 -> image 1
  ASSERT_FALSE(m.H.empty());
  EXPECT_GT(m.num_inliers, 20);
  // OpenCV's confidence, before the matcher sets it to 0 above 3 (its guard against an image
  // matched with itself, which two exact crops of one photo with many keypoints can trip).
  EXPECT_GT(m.num_inliers / (8 + 0.3 * double(m.matches.size())), 1.0);
  // The views differ by a shift of cols - w pixels.
  EXPECT_NEAR(m.H.at<double>(0, 2), -(scene.cols - w), 2.0);
  EXPECT_NEAR(m.H.at<double>(1, 2), 0.0, 2.0);
}

// ------------------------------------------------------------------------------ bad input
TEST(SurfBadInput, RefusedWithAnExceptionOrAnEmptyResult) {
  const cv::Mat img = grey("graf1.png");
  auto dev = lc::SURF_CUDA::create(100);
  std::vector<cv::KeyPoint> kp;
  lc::GpuMat desc;
  const lc::GpuMat d_img(img);
  struct Case {
    const char* what;
    lc::GpuMat image, mask;
  };
  const Case cases[] = {
      {"empty image", lc::GpuMat(), lc::GpuMat()},
      {"colour image", lc::GpuMat(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(9))), lc::GpuMat()},
      {"float image", lc::GpuMat(cv::Mat(64, 64, CV_32FC1, cv::Scalar::all(9))), lc::GpuMat()},
      {"mask of another size", d_img, lc::GpuMat(img.rows, img.cols - 1, CV_8UC1, cv::Scalar(255))},
      {"mask of another type", d_img, lc::GpuMat(img.rows, img.cols, CV_16UC1, cv::Scalar(255))},
  };
  for (const Case& c : cases) {
    EXPECT_THROW((*dev)(c.image, c.mask, kp, desc), cv::Exception) << c.what;
    EXPECT_THROW((*dev)(c.image, c.mask, kp), cv::Exception) << c.what;
  }
  auto bad = lc::SURF_CUDA::create(100, 0);
  EXPECT_THROW((*bad)(d_img, lc::GpuMat(), kp), cv::Exception);
  // Provided keypoints must have a place and a size.
  std::vector<cv::KeyPoint> nan_kp{cv::KeyPoint(cv::Point2f(NAN, 3.f), 10.f)};
  EXPECT_THROW((*dev)(d_img, lc::GpuMat(), nan_kp, desc, true), cv::Exception);

  auto surf = lumaweave::SURF::create();
  cv::Mat out;
  EXPECT_THROW(surf->detectAndCompute(cv::Mat(), cv::noArray(), kp, out), cv::Exception);
  EXPECT_THROW(surf->detectAndCompute(cv::Mat(8, 8, CV_16UC1), cv::noArray(), kp, out), cv::Exception);
  EXPECT_THROW(surf->detectAndCompute(img, cv::Mat(5, 5, CV_8UC1), kp, out), cv::Exception);

  // One pixel, and far-away provided keypoints: nothing found, nothing read out of bounds.
  (*dev)(lc::GpuMat(cv::Mat(1, 1, CV_8UC1, cv::Scalar(3))), lc::GpuMat(), kp, desc);
  EXPECT_TRUE(kp.empty());
  EXPECT_TRUE(desc.empty());
  std::vector<cv::KeyPoint> far{cv::KeyPoint(cv::Point2f(1e9f, -1e9f), 1e9f), cv::KeyPoint(cv::Point2f(3, 3), 1e-3f)};
  (*dev)(d_img, lc::GpuMat(), far, desc, true);
  ASSERT_EQ(desc.rows, 2);
}

TEST(SurfBadInput, FlatImageHasNoKeypoints) {
  for (const cv::Size size : {cv::Size(960, 540), cv::Size(33, 200)}) {
    std::vector<cv::KeyPoint> kp;
    cv::Mat desc;
    lumaweave::SURF::create(0)->detectAndCompute(cv::Mat(size, CV_8UC1, cv::Scalar(128)), cv::noArray(), kp, desc);
    EXPECT_TRUE(kp.empty());
    EXPECT_TRUE(desc.empty());
  }
}

// Sizes 1..64 with random content and random masks: whatever comes out is consistent, nothing
// crashes or reads outside the images (the CPU launcher runs the same bounds as a device).
TEST(SurfBadInput, RandomSizesAndMasksNeverCrash) {
  std::mt19937 rng(1234);
  cv::Mat scene;
  cv::cvtColor(lwtest::sceneImage(cv::Size(320, 240)), scene, cv::COLOR_BGR2GRAY);
  auto dev = lc::SURF_CUDA::create(1, 4, 2, false, 0.05f, false);
  for (int i = 0; i < 60; ++i) {
    const int w = 1 + int(rng() % 64), h = 1 + int(rng() % 64);
    cv::Mat img = scene(cv::Rect(int(rng() % (320 - w + 1)), int(rng() % (240 - h + 1)), w, h)).clone();
    if (i % 3 == 0) cv::randu(img, 0, 256);
    cv::Mat mask;
    if (i % 2) {
      mask.create(h, w, CV_8UC1);
      cv::randu(mask, 0, 2);
    }
    dev->upright = i % 4 == 1;
    dev->extended = i % 5 == 2;
    std::vector<cv::KeyPoint> kp;
    lc::GpuMat desc;
    ASSERT_NO_THROW((*dev)(lc::GpuMat(img), mask.empty() ? lc::GpuMat() : lc::GpuMat(mask), kp, desc))
        << w << "x" << h;
    ASSERT_EQ(desc.rows, int(kp.size()));
    EXPECT_LE(kp.size(), std::size_t(0.05f * float(w * h)));
    for (const cv::KeyPoint& k : kp) {
      EXPECT_TRUE(k.pt.x >= 0 && k.pt.y >= 0 && k.pt.x < w && k.pt.y < h);
      if (!mask.empty()) {
        EXPECT_NE(mask.at<uchar>(int(k.pt.y + 0.5f), int(k.pt.x + 0.5f)), 0);
      }
    }
  }
}
