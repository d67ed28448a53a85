// SURF's Hessian responses on OpenCV's scale: each lobe of a box filter weighted by the inverse of
// its own area, the lobes of the 9 x 9 pattern scaled to the filter side with rounding, and
// det = Dxx * Dyy - 0.81 * Dxy^2. A threshold then means what it means in OpenCV's SURF.
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "features/surf_kernels.hpp"
#include "lumaweave/cuda/arithm.hpp"
#include "lumaweave/cuda/surf.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;
namespace lk = lumaweave::cuda::kernels;

namespace {

// The responses of every layer of one octave, as the detector computes them.
cv::Mat detectorResponses(const cv::Mat& img, int octave, int layers) {
  const lc::GpuMat d_img(img);
  lc::GpuMat sum, responses;
  lc::integral(d_img, sum, lc::Stream::Null());
  responses.create(layers * lk::surfGridSize(img.rows, octave), lk::surfGridSize(img.cols, octave), CV_32F);
  lk::surfHessian(sum, octave, layers, responses, lc::Stream::Null());
  cv::Mat host;
  responses.download(host);
  return host;
}

float responseAt(const cv::Mat& responses, const cv::Size& img, int octave, int layer, int x, int y) {
  const int step = 1 << octave, grid_h = lk::surfGridSize(img.height, octave);
  return responses.at<float>(layer * grid_h + y / step, x / step);
}

// An independent computation from the published pattern: boxes {x0, y0, x1, y1, weight} of the
// 9 x 9 filter, each edge scaled by L / 9 and rounded, each weight divided by its box's area.
struct Box {
  int x0, y0, x1, y1, w;
};
const Box kDxx[] = {{0, 2, 3, 7, 1}, {3, 2, 6, 7, -2}, {6, 2, 9, 7, 1}};
const Box kDyy[] = {{2, 0, 7, 3, 1}, {2, 3, 7, 6, -2}, {2, 6, 7, 9, 1}};
const Box kDxy[] = {{1, 1, 4, 4, 1}, {5, 1, 8, 4, -1}, {1, 5, 4, 8, -1}, {5, 5, 8, 8, 1}};

template <std::size_t N>
double filter(const cv::Mat& sum, const Box (&boxes)[N], int L, int left, int top) {
  const auto edge = [L](int k) { return int(std::lround(k * L / 9.0)); };
  double d = 0;
  for (const Box& b : boxes) {
    const int x0 = left + edge(b.x0), y0 = top + edge(b.y0), x1 = left + edge(b.x1), y1 = top + edge(b.y1);
    const double s = sum.at<double>(y1, x1) - sum.at<double>(y0, x1) - sum.at<double>(y1, x0) + sum.at<double>(y0, x0);
    d += s * b.w / double((x1 - x0) * (y1 - y0));
  }
  return d;
}

// The filter of side L centred on pixel (x, y); sum is the CV_64F integral image. scale: the
// size of the two terms, against which the detector's single precision is judged.
double referenceResponse(const cv::Mat& sum, int L, int x, int y, double* scale = nullptr) {
  const int left = x - L / 2, top = y - L / 2;
  const double dxx = filter(sum, kDxx, L, left, top), dyy = filter(sum, kDyy, L, left, top);
  const double dxy = filter(sum, kDxy, L, left, top);
  if (scale) *scale = std::abs(dxx * dyy) + 0.81 * dxy * dxy;
  return dxx * dyy - 0.81 * dxy * dxy;
}

// 3x3x3 maxima above the threshold in layers 1 and 2 of the first octave (sides 15 and 21 between
// 9 and 27), on every pixel where the widest filter fits around the whole neighbourhood.
int referenceFirstOctaveMaxima(const cv::Mat& img, double threshold) {
  cv::Mat sum;
  cv::integral(img, sum, CV_64F);
  const int sides[4] = {9, 15, 21, 27}, margin = 27 / 2 + 1;
  std::vector<cv::Mat> det(4);
  for (int l = 0; l < 4; ++l) {
    det[l] = cv::Mat::zeros(img.size(), CV_64F);
    for (int y = margin; y < img.rows - margin; ++y)
      for (int x = margin; x < img.cols - margin; ++x) det[l].at<double>(y, x) = referenceResponse(sum, sides[l], x, y);
  }
  int count = 0;
  for (int l = 1; l <= 2; ++l)
    for (int y = margin; y < img.rows - margin; ++y)
      for (int x = margin; x < img.cols - margin; ++x) {
        const double v = det[l].at<double>(y, x);
        if (!(v > threshold)) continue;
        bool peak = true;
        for (int dl = -1; dl <= 1 && peak; ++dl)
          for (int dy = -1; dy <= 1 && peak; ++dy)
            for (int dx = -1; dx <= 1 && peak; ++dx)
              if ((dl || dy || dx) && det[l + dl].at<double>(y + dy, x + dx) >= v) peak = false;
        count += peak;
      }
  return count;
}

}  // namespace

// Two bright pixels of value v = 100 around the centre sample: one a step to its right, in the
// middle lobe of Dxx and of Dyy (weight -2 each) and on no quadrant of Dxy; one at (q, q), in the
// lower right quadrant of Dxy (+1) and outside the bands of Dxx and Dyy. So
// det = (2 v / A)^2 - 0.81 (v / Q)^2, A = lobe width x band height, Q = quadrant area. The lobe
// shapes are the 9 x 9 pattern's edges {1, 2, 3, 4, 7, 8} scaled by L / 9 and rounded:
//   L   lobe  band  quadrant  q     det
//    9    3     5      3      3   (200/15)^2  - 0.81 (100/9)^2   = 77.7778
//   15    5     9      5      5   (200/45)^2  - 0.81 (100/25)^2  =  6.79309
//   21    7    11      7      8   (200/77)^2  - 0.81 (100/49)^2  =  3.37291
//   27    9    15      9     10   (200/135)^2 - 0.81 (100/81)^2  =  0.960219
//   39   13    21     13     15   (200/273)^2 - 0.81 (100/169)^2 =  0.253100
//   51   17    29     17     19   (200/493)^2 - 0.81 (100/289)^2 =  0.0675943
// (21: edges 1 -> 2, 2 -> 5, 4 -> 9, 7 -> 16, 8 -> 19; the band is 11 rows, not 2 x 7 - 1.)
TEST(SurfResponse, PinnedToOpenCVsScaleForEveryFilterSide) {
  const int c = 60;
  struct Pinned {
    int octave, layer, side, q;
    double det;
  };
  const Pinned pinned[] = {{0, 0, 9, 3, 77.7778},   {0, 1, 15, 5, 6.79309},  {0, 2, 21, 8, 3.37291},
                           {0, 3, 27, 10, 0.960219}, {1, 0, 15, 5, 6.79309},  {1, 1, 27, 10, 0.960219},
                           {1, 2, 39, 15, 0.253100}, {1, 3, 51, 19, 0.0675943}};
  for (const Pinned& p : pinned) {
    SCOPED_TRACE("side " + std::to_string(p.side) + " in octave " + std::to_string(p.octave));
    ASSERT_EQ(lk::surfFilterSize(p.octave, p.layer), p.side);
    cv::Mat img(121, 121, CV_8UC1, cv::Scalar(0));
    img.at<uchar>(c, c + 1) = 100;
    img.at<uchar>(c + p.q, c + p.q) = 100;
    const cv::Mat r = detectorResponses(img, p.octave, 4);
    EXPECT_NEAR(responseAt(r, img.size(), p.octave, p.layer, c, c), p.det, 1e-5 * p.det);
  }
}

// Every sample of the first two octaves of a real photo against the independent computation.
TEST(SurfResponse, EveryResponseMatchesTheIndependentComputation) {
  const cv::Mat img = cv::imread(lwtest::dataPath("graf1.png"), cv::IMREAD_GRAYSCALE)(cv::Rect(200, 150, 240, 200));
  cv::Mat sum;
  cv::integral(img, sum, CV_64F);
  for (const int octave : {0, 1}) {
    const cv::Mat r = detectorResponses(img, octave, 4);
    const int step = 1 << octave;
    double worst = 0, largest = 0;
    for (int layer = 0; layer < 4; ++layer) {
      const int L = lk::surfFilterSize(octave, layer), first = (L / 2 + step - 1) / step * step;
      for (int y = first; y + L / 2 < img.rows; y += step)
        for (int x = first; x + L / 2 < img.cols; x += step) {
          double scale = 0;
          const double want = referenceResponse(sum, L, x, y, &scale);
          largest = std::max(largest, std::abs(want));
          worst = std::max(worst, std::abs(responseAt(r, img.size(), octave, layer, x, y) - want) / (scale + 1e-3));
        }
    }
    EXPECT_GT(largest, 1000.0) << octave;
    EXPECT_LT(worst, 1e-5) << octave;
  }
}

// The first octave's keypoints on graf1 next to the independent count of its 3x3x3 maxima (the
// detector also drops maxima whose interpolated peak leaves the neighbourhood, and keeps a wider
// border, so it finds somewhat fewer).
TEST(SurfResponse, FirstOctaveCountsFollowTheIndependentComputation) {
  const cv::Mat img = cv::imread(lwtest::dataPath("graf1.png"), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(img.empty());
  auto surf = lc::SURF_CUDA::create(100, 4, 2, false, 0.f, false);
  for (const double threshold : {100.0, 200.0, 400.0}) {
    surf->hessianThreshold = threshold;
    std::vector<cv::KeyPoint> kp;
    (*surf)(lc::GpuMat(img), lc::GpuMat(), kp);
    int first = 0;
    for (const cv::KeyPoint& k : kp) first += k.octave == 0;
    const int reference = referenceFirstOctaveMaxima(img, threshold);
    std::printf("  graf1 threshold %3.0f: keypoints %5zu, first octave %5d, independent first-octave maxima %5d\n",
                threshold, kp.size(), first, reference);
    EXPECT_GT(first, 0.7 * reference) << threshold;
    EXPECT_LE(first, reference) << threshold;
  }
}
