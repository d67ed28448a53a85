#include "lumaweave/cuda/surf.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "features/surf_kernels.hpp"
#include "lumaweave/cuda/arithm.hpp"

namespace lumaweave {
namespace cuda {

namespace k = kernels;

// Kept between calls, so a warm detector on images of one size allocates nothing.
struct SURF_CUDA::Buffers {
  GpuMat sum;
  std::vector<GpuMat> responses;  // per octave
  GpuMat candidates, counter;     // maxima as the kernels append them
  GpuMat table;                   // the keypoints kept, strongest first
  cv::Mat host_count, host_candidates, host_table, host_mask;
};

SURF_CUDA::SURF_CUDA() : SURF_CUDA(100.0) {}

SURF_CUDA::SURF_CUDA(double hessianThreshold_, int nOctaves_, int nOctaveLayers_, bool extended_,
                     float keypointsRatio_, bool upright_)
    : hessianThreshold(hessianThreshold_),
      nOctaves(nOctaves_),
      nOctaveLayers(nOctaveLayers_),
      extended(extended_),
      upright(upright_),
      keypointsRatio(keypointsRatio_),
      _buffers(new Buffers) {}

SURF_CUDA::~SURF_CUDA() = default;

cv::Ptr<SURF_CUDA> SURF_CUDA::create(double hessianThreshold, int nOctaves, int nOctaveLayers, bool extended,
                                     float keypointsRatio, bool upright) {
  return cv::makePtr<SURF_CUDA>(hessianThreshold, nOctaves, nOctaveLayers, extended, keypointsRatio, upright);
}

void SURF_CUDA::releaseMemory() { _buffers.reset(new Buffers); }

void SURF_CUDA::operator()(const GpuMat& img, const GpuMat& mask, std::vector<cv::KeyPoint>& keypoints) {
  GpuMat none;
  run(img, mask, keypoints, none, false, false);
}

void SURF_CUDA::operator()(const GpuMat& img, const GpuMat& mask, std::vector<cv::KeyPoint>& keypoints,
                           GpuMat& descriptors, bool useProvidedKeypoints) {
  run(img, mask, keypoints, descriptors, true, useProvidedKeypoints);
}

namespace {

// Candidate order: strongest first; ties by position and size so the result does not depend on
// the order in which the kernels appended them.
std::vector<int> strongestFirst(const cv::Mat& c, int n) {
  const float* x = c.ptr<float>(k::kSurfX);
  const float* y = c.ptr<float>(k::kSurfY);
  const float* size = c.ptr<float>(k::kSurfSize);
  const float* r = c.ptr<float>(k::kSurfResponse);
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (r[a] != r[b]) return r[a] > r[b];
    if (y[a] != y[b]) return y[a] < y[b];
    if (x[a] != x[b]) return x[a] < x[b];
    return size[a] < size[b];
  });
  return order;
}

}  // namespace

// Detection appends maxima in whatever order the blocks run; the count and the candidates then
// come to the host (the keypoint list is a host result anyway, and the count sizes the next
// launches), where they are ordered strongest first, cut to the limit and sent back for
// orientation and description. So the result is the same on every backend and every run.
void SURF_CUDA::run(const GpuMat& img, const GpuMat& mask, std::vector<cv::KeyPoint>& keypoints,
                    GpuMat& descriptors, bool describe, bool useProvidedKeypoints) {
  CV_Assert(!img.empty() && img.type() == CV_8UC1);
  CV_Assert(mask.empty() || (mask.type() == CV_8UC1 && mask.size() == img.size()));
  CV_Assert(nOctaves > 0 && nOctaveLayers > 0 && nOctaves + nOctaveLayers < 24);
  CV_Assert(keypointsRatio >= 0.f && std::isfinite(hessianThreshold));
  Stream& stream = Stream::Null();
  Buffers& b = *_buffers;
  const GpuMat image = img, m = mask;  // descriptors may be one of them
  integral(image, b.sum, stream);

  int n = 0;
  if (useProvidedKeypoints) {
    if (!m.empty()) {
      cv::Mat host_mask;
      m.download(host_mask, stream);
      // Keypoints on a zero of the mask, or off the image, are dropped as detection would.
      std::vector<cv::KeyPoint> kept;
      for (const cv::KeyPoint& kp : keypoints) {
        const int x = int(std::floor(kp.pt.x + 0.5f)), y = int(std::floor(kp.pt.y + 0.5f));
        if (x >= 0 && y >= 0 && x < host_mask.cols && y < host_mask.rows && host_mask.at<uchar>(y, x))
          kept.push_back(kp);
      }
      keypoints.swap(kept);
    }
    n = int(keypoints.size());
    b.host_table.create(k::kSurfRows, std::max(n, 1), CV_32F);
    for (int i = 0; i < n; ++i) {
      const cv::KeyPoint& kp = keypoints[std::size_t(i)];
      CV_Assert(std::isfinite(kp.pt.x) && std::isfinite(kp.pt.y) && std::isfinite(kp.size) && kp.size > 0.f);
      b.host_table.at<float>(k::kSurfX, i) = kp.pt.x;
      b.host_table.at<float>(k::kSurfY, i) = kp.pt.y;
      b.host_table.at<float>(k::kSurfSize, i) = kp.size;
      b.host_table.at<float>(k::kSurfResponse, i) = kp.response;
      b.host_table.at<float>(k::kSurfLaplacian, i) = float(kp.class_id);
      b.host_table.at<float>(k::kSurfOctave, i) = float(kp.octave);
      b.host_table.at<float>(k::kSurfAngle, i) = kp.angle;
    }
  } else {
    const int layers = nOctaveLayers + 2;
    const double area = double(image.cols) * image.rows;
    const int limit = keypointsRatio > 0.f ? int(std::min(keypointsRatio * area, 1e8)) : -1;
    // Responses are needed only where a keypoint can land in the mask: a mask that keeps part of
    // the image (the calibrator's facing halves) saves the rest of the filter work.
    cv::Rect reach(0, 0, image.cols, image.rows);
    if (!m.empty()) {
      m.download(b.host_mask, stream);
      reach = cv::boundingRect(b.host_mask);
    }
    if (b.responses.size() < std::size_t(nOctaves)) b.responses.resize(std::size_t(nOctaves));
    int octaves = 0;
    for (int o = 0; o < nOctaves && k::surfOctaveFits(image.cols, image.rows, o); ++o) {
      const cv::Size grid(k::surfGridSize(image.cols, o), k::surfGridSize(image.rows, o));
      b.responses[std::size_t(o)].create(layers * grid.height, grid.width, CV_32F);
      k::surfHessian(b.sum, o, layers, k::surfResponseSamples(reach, o, grid), b.responses[std::size_t(o)], stream);
      octaves = o + 1;
    }
    // The capacity starts at a few times the limit; when more maxima turn up than fit, the
    // search runs again with room for all, so the strongest are chosen among every candidate.
    int capacity = std::max(b.candidates.cols, limit >= 0 ? std::max(4 * limit, 1024) : 8192);
    b.counter.create(1, 1, CV_32S);
    for (int attempt = 0; octaves > 0 && limit != 0; ++attempt) {
      b.candidates.create(k::kSurfRows, capacity, CV_32F);
      b.counter.setTo(cv::Scalar::all(0), stream);
      for (int o = 0; o < octaves; ++o) {
        const cv::Size grid(k::surfGridSize(image.cols, o), k::surfGridSize(image.rows, o));
        k::surfFindMaxima(b.sum, b.responses[std::size_t(o)], m, o, layers, k::surfCandidateSamples(reach, o, grid),
                          float(hessianThreshold), b.candidates, b.counter, stream);
      }
      b.counter.download(b.host_count, stream);
      n = b.host_count.at<int>(0);
      if (n <= capacity || attempt > 0) break;
      capacity = n;
    }
    n = std::min(n, b.candidates.cols);
    if (n > 0) {
      b.candidates(cv::Rect(0, 0, n, k::kSurfRows)).download(b.host_candidates, stream);
      const std::vector<int> order = strongestFirst(b.host_candidates, n);
      if (limit >= 0) n = std::min(n, limit);
      b.host_table.create(k::kSurfRows, n, CV_32F);
      for (int r = 0; r < k::kSurfRows; ++r) {
        const float* src = b.host_candidates.ptr<float>(r);
        float* dst = b.host_table.ptr<float>(r);
        for (int i = 0; i < n; ++i) dst[i] = src[order[std::size_t(i)]];
      }
    }
  }

  keypoints.clear();
  if (n == 0) {
    if (describe) descriptors.release();
    return;
  }
  b.table.create(k::kSurfRows, std::max(b.table.cols, n), CV_32F);
  GpuMat table = b.table(cv::Rect(0, 0, n, k::kSurfRows));
  table.upload(b.host_table.colRange(0, n), stream);
  if (!upright) k::surfOrientation(b.sum, table, n, stream);
  if (describe) {
    descriptors.create(n, descriptorSize(), CV_32F);
    k::surfDescriptors(b.sum, table, n, upright, extended, descriptors, stream);
  }
  table.download(b.host_table, stream);

  keypoints.resize(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    cv::KeyPoint& kp = keypoints[std::size_t(i)];
    kp.pt = cv::Point2f(b.host_table.at<float>(k::kSurfX, i), b.host_table.at<float>(k::kSurfY, i));
    kp.size = b.host_table.at<float>(k::kSurfSize, i);
    kp.response = b.host_table.at<float>(k::kSurfResponse, i);
    kp.class_id = int(b.host_table.at<float>(k::kSurfLaplacian, i));
    kp.octave = int(b.host_table.at<float>(k::kSurfOctave, i));
    kp.angle = upright ? -1.f : b.host_table.at<float>(k::kSurfAngle, i);
  }
}

}  // namespace cuda
}  // namespace lumaweave
