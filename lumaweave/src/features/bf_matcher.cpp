/*
 * Brute-force k-nearest-neighbour matching of float descriptors under the L2 norm, run on the
 * device. knnMatch launches on the null stream into a member buffer and then converts that buffer.
 * The launch validates the inputs and sizes a two-row result; the conversion downloads it and
 * reads an index row and a distance row. createBFMatcher is the only factory shown, and it refuses
 * every other norm.
 */
#include <opencv2/core.hpp>

#include "features/bf_matcher_kernels.hpp"
#include "lumaweave/cuda/matcher.hpp"

namespace lumaweave {
namespace cuda {

namespace {

class BFMatcherL2 : public DescriptorMatcher {
 public:
  int defaultNorm() const override { return cv::NORM_L2; }
  bool isMaskSupported() const override { return true; }

  void knnMatch(const GpuMat& query, const GpuMat& train, std::vector<std::vector<cv::DMatch>>& matches, int k,
                const GpuMat& mask, bool compactResult) override {
    knnMatchAsync(query, train, _matches, k, mask, Stream::Null());
    knnMatchConvert(_matches, matches, compactResult);
  }

  void knnMatchAsync(const GpuMat& query, const GpuMat& train, GpuMat& matches, int k, const GpuMat& mask,
                     Stream& stream) override {
    CV_Assert(k == 1 || k == 2);
    if (query.empty() || train.empty()) {  // nothing to match against: no matches, not an error
      matches.release();
      return;
    }
    CV_Assert(query.type() == CV_32FC1 && train.type() == CV_32FC1);
    CV_Assert(query.cols == train.cols);
    if (query.cols > kernels::kKnnMaxDescriptor)
      CV_Error(cv::Error::StsOutOfRange, "knnMatch: descriptors longer than 128 floats are not supported");
    CV_Assert(mask.empty() || (mask.type() == CV_8UC1 && mask.rows == query.rows && mask.cols == train.rows));
    // Row 0 holds train indices and row 1 distances (read back as float), with the k neighbours of
    // each query in the channels, which is the layout knnMatchConvert reads.
    matches.create(2, query.rows, CV_32SC(k));
    kernels::knnMatchL2(query, train, mask, k, matches, stream);
  }

  void knnMatchConvert(const GpuMat& gpu_matches, std::vector<std::vector<cv::DMatch>>& matches,
                       bool compactResult) override {
    matches.clear();
    if (gpu_matches.empty()) return;
    // At most two channels, since k is 1 or 2.
    CV_Assert(gpu_matches.rows == 2 && gpu_matches.depth() == CV_32S && gpu_matches.channels() <= 2);
    cv::Mat host;
    gpu_matches.download(host);
    const int k = host.channels(), n = host.cols;
    const int* indices = host.ptr<int>(0);
    const float* distances = host.ptr<float>(1);
    matches.reserve(std::size_t(n));
    for (int q = 0; q < n; ++q) {
      std::vector<cv::DMatch> row;
      for (int j = 0; j < k; ++j) {
        const int t = indices[q * k + j];
        // A negative index is taken as no neighbour and dropped.
        if (t >= 0) row.emplace_back(q, t, distances[q * k + j]);
      }
      // With compactResult, queries left without neighbours are omitted, so the outer index may
      // differ from the query index; DMatch.queryIdx still gives the query.
      if (!compactResult || !row.empty()) matches.push_back(std::move(row));
    }
  }

 private:
  GpuMat _matches;  // kept between calls: no allocation per call for the same query count
};

}  // namespace

cv::Ptr<DescriptorMatcher> DescriptorMatcher::createBFMatcher(int normType) {
  if (normType != cv::NORM_L2)
    CV_Error(cv::Error::StsNotImplemented, "createBFMatcher: only the L2 norm (cv::NORM_L2) is supported");
  return cv::makePtr<BFMatcherL2>();
}

}  // namespace cuda
}  // namespace lumaweave
