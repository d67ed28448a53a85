// Pairwise statistics in one pass per overlap: mask test, similarity test, count and the two
// intensity sums together, with no temporary images (the pairs are many when blocks are fed).
#include "exposure/overlap_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/util.hpp>

namespace lumaweave {
namespace exposure {

namespace {

// Totals for one overlap: the number of pixels valid in both images, and each image's intensity
// summed over those pixels.
struct PairSums {
  int count = 0;
  double sum1 = 0, sum2 = 0;
};

// Walks the two overlap crops row by row. A pixel counts only when both masks hold their image's
// value and, if a similarity mask is given, it is non-zero there. For three channels the intensity
// is the pixel's Euclidean length, so (3, 4, 0) adds 5.
template <int CN>
PairSums pairSums(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& mask1, uchar value1, const cv::Mat& mask2,
                  uchar value2, const cv::Mat* similarity) {
  PairSums s;
  for (int y = 0; y < img1.rows; ++y) {
    const uchar* p1 = img1.ptr<uchar>(y);
    const uchar* p2 = img2.ptr<uchar>(y);
    const uchar* m1 = mask1.ptr<uchar>(y);
    const uchar* m2 = mask2.ptr<uchar>(y);
    const uchar* sim = similarity ? similarity->ptr<uchar>(y) : nullptr;
    for (int x = 0; x < img1.cols; ++x) {
      if (m1[x] != value1 || m2[x] != value2 || (sim && !sim[x])) continue;
      ++s.count;
      if (CN == 3) {
        const uchar* a = p1 + 3 * x;
        const uchar* b = p2 + 3 * x;
        // Integer sum of squares: exact, so the double root is the one any careful code gets.
        s.sum1 += std::sqrt(double(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]));
        s.sum2 += std::sqrt(double(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
      } else {
        s.sum1 += p1[x];
        s.sum2 += p2[x];
      }
    }
  }
  return s;
}

}  // namespace

// Each overlapping pair (i, j >= i) is measured once. The pair (i, i) gives image i's own valid
// pixel count and mean, and similarity masks are consumed in this same walk order.
void gatherOverlapStatistics(const std::vector<cv::Point>& corners, const std::vector<cv::Mat>& images,
                             const std::vector<std::pair<cv::Mat, uchar>>& masks,
                             const std::vector<cv::Mat>& similarities, OverlapStatistics& stats) {
  const int n = int(images.size());
  // Fresh zeros on every call, so pairs that do not overlap keep N = 0 and I = 0.
  stats.N = cv::Mat_<int>::zeros(n, n);
  stats.I = cv::Mat_<double>::zeros(n, n);
  // Every image starts skipped and is cleared only by a common valid pixel with some other image.
  stats.skip.assign(std::size_t(n), 1);
  auto similarity_it = similarities.begin();
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      cv::Rect roi;
      if (!cv::detail::overlapRoi(corners[i], corners[j], images[i].size(), images[j].size(), roi)) continue;
      const cv::Rect r1(roi.tl() - corners[i], roi.size()), r2(roi.tl() - corners[j], roi.size());
      const cv::Mat* similarity = nullptr;
      if (!similarities.empty()) {
        // Fewer masks than overlapping pairs means the cache was built for other images.
        CV_Assert(similarity_it != similarities.end());
        similarity = &*similarity_it++;
        // A cache built for images of other sizes cannot describe these.
        CV_Assert(similarity->size() == roi.size());
      }
      const PairSums s = images[i].channels() == 3
                             ? pairSums<3>(images[i](r1), images[j](r2), masks[i].first(r1), masks[i].second,
                                           masks[j].first(r2), masks[j].second, similarity)
                             : pairSums<1>(images[i](r1), images[j](r2), masks[i].first(r1), masks[i].second,
                                           masks[j].first(r2), masks[j].second, similarity);
      const int count = std::max(1, s.count);
      stats.N(i, j) = stats.N(j, i) = count;
      if (s.count == 0) continue;
      if (i != j) stats.skip[std::size_t(i)] = stats.skip[std::size_t(j)] = 0;
      // Example: 100 common pixels with sums 12000 and 9000 give I(i, j) = 120 and I(j, i) = 90.
      stats.I(i, j) = s.sum1 / count;
      stats.I(j, i) = s.sum2 / count;
    }
  }
}

// Skipped images get neither a row nor a column; ki and kj count only the retained images. beta *
// N(i, j) pulls g_i towards 1, and for j other than i, the alpha terms pull g_i I(i, j) towards
// g_j I(j, i). Example with N(0,0) = 400, N(0,1) = 100, I(0,1) = 120, I(1,0) = 90: b(0) = 50000,
// A(0,0) = 50000 + 28800 = 78800, A(0,1) = -21600.
void buildGainSystem(const OverlapStatistics& stats, cv::Mat_<double>& A, cv::Mat_<double>& b) {
  const double alpha = 0.01, beta = 100;
  const int n = stats.N.rows;
  const int m = int(std::count(stats.skip.begin(), stats.skip.end(), 0));
  A = cv::Mat_<double>::zeros(m, m);
  b = cv::Mat_<double>::zeros(m, 1);
  for (int i = 0, ki = 0; i < n; ++i) {
    if (stats.skip[std::size_t(i)]) continue;
    for (int j = 0, kj = 0; j < n; ++j) {
      if (stats.skip[std::size_t(j)]) continue;
      const double Nij = stats.N(i, j);
      b(ki, 0) += beta * Nij;
      A(ki, ki) += beta * Nij;
      if (j != i) {
        A(ki, ki) += 2 * alpha * stats.I(i, j) * stats.I(i, j) * Nij;
        A(ki, kj) -= 2 * alpha * stats.I(i, j) * stats.I(j, i) * Nij;
      }
      ++kj;
    }
    ++ki;
  }
}

// Starts every gain at 1, solves the reduced system and writes its solution back to the retained
// images, in order.
cv::Mat_<double> solveGains(const OverlapStatistics& stats) {
  const int n = stats.N.rows;
  cv::Mat_<double> gains(n, 1, 1.0);
  cv::Mat_<double> A, b;
  buildGainSystem(stats, A, b);
  // No image shares valid pixels with another, so every gain stays 1.
  if (A.rows == 0) return gains;
  cv::Mat_<double> l_gains;
  cv::solve(A, b, l_gains, cv::DECOMP_LU);
  CV_CheckTypeEQ(l_gains.type(), CV_64FC1, "");
  for (int i = 0, k = 0; i < n; ++i)
    if (!stats.skip[std::size_t(i)]) gains(i, 0) = l_gains(k++, 0);
  return gains;
}

// Marks each pixel 255 where the normalised difference is within threshold, then erodes and
// dilates with a 3 x 3 square, which removes isolated similar pixels and streaks thinner than 3
// pixels. One-channel example: values 100 and 110 differ by 10 / 255, about 0.039, so they are
// kept at threshold 0.05.
cv::Mat similarityMask(const cv::Mat& src1, const cv::Mat& src2, double threshold) {
  cv::Mat similarity(src1.size(), CV_8UC1);
  const float inv255 = 1.f / 255.f;
  for (int y = 0; y < src1.rows; ++y) {
    const uchar* a = src1.ptr<uchar>(y);
    const uchar* b = src2.ptr<uchar>(y);
    uchar* out = similarity.ptr<uchar>(y);
    if (src1.channels() == 3) {
      for (int x = 0; x < src1.cols; ++x, a += 3, b += 3) {
        // Components scaled in float, squared and summed in double: the measure the threshold
        // was tuned with, so pixels on the boundary fall the same way.
        const double d0 = float(float(a[0]) - float(b[0])) * inv255;
        const double d1 = float(float(a[1]) - float(b[1])) * inv255;
        const double d2 = float(float(a[2]) - float(b[2])) * inv255;
        double s = 0;
        s += d0 * d0;
        s += d1 * d1;
        s += d2 * d2;
        // Example: a difference of (51, 0, 0) gives a distance of 0.2.
        out[x] = std::sqrt(s) <= threshold ? 255 : 0;
      }
    } else {
      for (int x = 0; x < src1.cols; ++x) {
        const float diff = float(std::abs(int(a[x]) - int(b[x]))) / 255.f;
        out[x] = diff <= threshold ? 255 : 0;
      }
    }
  }
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  cv::Mat eroded, result;
  cv::erode(similarity, eroded, kernel);
  cv::dilate(eroded, result, kernel);
  return result;
}

}  // namespace exposure
}  // namespace lumaweave
