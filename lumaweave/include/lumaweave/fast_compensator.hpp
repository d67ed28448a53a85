// Exposure compensation: gains that make the overlaps of warped images agree, estimated on the
// CPU (whole image, per channel, or per block as a smooth low-resolution gain map), and applied
// on the CPU (apply) or on the GPU (gain_maps + cudaMultiply).
//
//   auto comp = lumaweave::ExposureCompensator::createDefault(lumaweave::ExposureCompensator::GAIN_BLOCKS);
//   comp->feed(corners, small_images, small_masks);  // downscaled copies, every few frames
//   std::vector<cv::UMat> maps;
//   comp->gain_maps(maps);                            // CV_32FC1, one gain per block
//   // per frame: stretch map k to the image (bilinear), upload, cudaMultiply(img, map, img)
#pragma once

#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {

class ExposureCompensator {
 public:
  ExposureCompensator() : updateGain(true) {}
  virtual ~ExposureCompensator() {}

  enum { NO, GAIN, GAIN_BLOCKS, CHANNELS, CHANNELS_BLOCKS };
  static cv::Ptr<ExposureCompensator> createDefault(int type);

  // Masks mark valid pixels with 255.
  void feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
            const std::vector<cv::UMat>& masks);
  // Masks paired with the value that marks their valid pixels.
  virtual void feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                    const std::vector<std::pair<cv::UMat, uchar>>& masks) = 0;
  virtual void apply(int index, cv::Point corner, cv::InputOutputArray image, cv::InputArray mask) = 0;
  virtual void getMatGains(std::vector<cv::Mat>& umv);
  virtual void setMatGains(std::vector<cv::Mat>& umv);
  // One gain map per image (block compensators); empty for the others.
  virtual void gain_maps(std::vector<cv::UMat>& maps) = 0;

  void setUpdateGain(bool b) { updateGain = b; }
  bool getUpdateGain() { return updateGain; }

 protected:
  bool updateGain;  // false: keep the gains already held for this many images
};

class NoExposureCompensator : public ExposureCompensator {
 public:
  using ExposureCompensator::feed;
  void feed(const std::vector<cv::Point>&, const std::vector<cv::UMat>&,
            const std::vector<std::pair<cv::UMat, uchar>>&) override {}
  void apply(int, cv::Point, cv::InputOutputArray, cv::InputArray) override {}
  void getMatGains(std::vector<cv::Mat>& umv) override { umv.clear(); }
  void setMatGains(std::vector<cv::Mat>& umv) override { umv.clear(); }
  void gain_maps(std::vector<cv::UMat>& maps) override { maps.clear(); }
};

// One gain per image from the mean intensities of the overlaps (8-bit images, 1 or 3 channels).
class GainCompensator : public ExposureCompensator {
 public:
  GainCompensator() : GainCompensator(1) {}
  explicit GainCompensator(int nr_feeds) : nr_feeds_(nr_feeds), similarity_threshold_(1) {}

  using ExposureCompensator::feed;
  // Runs nr_feeds_ passes; from the second pass on the images passed in are multiplied in
  // place by the gains of the previous pass.
  void feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
            const std::vector<std::pair<cv::UMat, uchar>>& masks) override;
  void singleFeed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
                  const std::vector<std::pair<cv::UMat, uchar>>& masks);
  void apply(int index, cv::Point corner, cv::InputOutputArray image, cv::InputArray mask) override;
  void getMatGains(std::vector<cv::Mat>& umv) override;
  void setMatGains(std::vector<cv::Mat>& umv) override;
  void gain_maps(std::vector<cv::UMat>& maps) override { maps.clear(); }

  void setNrFeeds(int nr_feeds) { nr_feeds_ = nr_feeds; }
  int getNrFeeds() { return nr_feeds_; }
  void setSimilarityThreshold(double similarity_threshold) { similarity_threshold_ = similarity_threshold; }
  double getSimilarityThreshold() const { return similarity_threshold_; }
  // Builds the similarity masks of the overlapping pairs once; later calls keep them.
  void prepareSimilarityMask(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images);
  std::vector<double> gains() const;

 private:
  cv::UMat buildSimilarityMask(cv::InputArray src_array1, cv::InputArray src_array2);

  cv::Mat_<double> gains_;
  int nr_feeds_;
  double similarity_threshold_;
  std::vector<cv::UMat> similarities_;
};

// One gain per image and colour channel; gains_[k][c] is the gain of channel c (entry 3 is 0).
class ChannelsCompensator : public ExposureCompensator {
 public:
  explicit ChannelsCompensator(int nr_feeds = 1) : nr_feeds_(nr_feeds), similarity_threshold_(1) {}

  using ExposureCompensator::feed;
  void feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
            const std::vector<std::pair<cv::UMat, uchar>>& masks) override;
  void apply(int index, cv::Point corner, cv::InputOutputArray image, cv::InputArray mask) override;
  void getMatGains(std::vector<cv::Mat>& umv) override;
  // Appends to the gains already held (a compensator without gains gets exactly these).
  void setMatGains(std::vector<cv::Mat>& umv) override;
  void gain_maps(std::vector<cv::UMat>& maps) override { maps.clear(); }

  void setNrFeeds(int nr_feeds) { nr_feeds_ = nr_feeds; }
  int getNrFeeds() { return nr_feeds_; }
  void setSimilarityThreshold(double similarity_threshold) { similarity_threshold_ = similarity_threshold; }
  double getSimilarityThreshold() const { return similarity_threshold_; }
  std::vector<cv::Scalar> gains() const { return gains_; }

 private:
  std::vector<cv::Scalar> gains_;
  int nr_feeds_;
  double similarity_threshold_;
};

// Cuts every image into a grid of blocks, estimates a gain per block as if each block were an
// image of its own, and smooths the block gains into one gain map per image (block resolution).
// The grid: ceil(cols / width) x ceil(rows / height) blocks, spread evenly over the image.
class BlocksCompensator : public ExposureCompensator {
 public:
  BlocksCompensator(int bl_width = 32, int bl_height = 32, int nr_feeds = 1)
      : bl_width_(bl_width),
        bl_height_(bl_height),
        nr_feeds_(nr_feeds),
        nr_gain_filtering_iterations_(2),
        similarity_threshold_(1) {}

  using ExposureCompensator::feed;
  // Multiplies a CV_8UC3 image by its gain map stretched bilinearly to the image size.
  void apply(int index, cv::Point corner, cv::InputOutputArray image, cv::InputArray mask) override;
  void getMatGains(std::vector<cv::Mat>& umv) override;
  // Appends behind the maps already held.
  void setMatGains(std::vector<cv::Mat>& umv) override;
  // Independent copies of the maps.
  void gain_maps(std::vector<cv::UMat>& maps) override;

  void setNrFeeds(int nr_feeds) { nr_feeds_ = nr_feeds; }
  int getNrFeeds() { return nr_feeds_; }
  void setSimilarityThreshold(double similarity_threshold) { similarity_threshold_ = similarity_threshold; }
  double getSimilarityThreshold() const { return similarity_threshold_; }
  void setBlockSize(int width, int height) {
    bl_width_ = width;
    bl_height_ = height;
  }
  void setBlockSize(cv::Size size) { setBlockSize(size.width, size.height); }
  cv::Size getBlockSize() const { return cv::Size(bl_width_, bl_height_); }
  void setNrGainsFilteringIterations(int nr_iterations) { nr_gain_filtering_iterations_ = nr_iterations; }
  int getNrGainsFilteringIterations() const { return nr_gain_filtering_iterations_; }

 protected:
  template <class Compensator>
  void feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
            const std::vector<std::pair<cv::UMat, uchar>>& masks);

 private:
  int bl_width_, bl_height_;
  std::vector<cv::UMat> gain_maps_;
  int nr_feeds_;
  int nr_gain_filtering_iterations_;
  double similarity_threshold_;
};

// Gain maps of CV_32FC1.
class BlocksGainCompensator : public BlocksCompensator {
 public:
  BlocksGainCompensator(int bl_width = 32, int bl_height = 32) : BlocksGainCompensator(bl_width, bl_height, 1) {}
  BlocksGainCompensator(int bl_width, int bl_height, int nr_feeds) : BlocksCompensator(bl_width, bl_height, nr_feeds) {}

  using ExposureCompensator::feed;
  void feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
            const std::vector<std::pair<cv::UMat, uchar>>& masks) override;
  void apply(int index, cv::Point corner, cv::InputOutputArray image, cv::InputArray mask) override {
    BlocksCompensator::apply(index, corner, image, mask);
  }
  void getMatGains(std::vector<cv::Mat>& umv) override { BlocksCompensator::getMatGains(umv); }
  void setMatGains(std::vector<cv::Mat>& umv) override { BlocksCompensator::setMatGains(umv); }
};

// Gain maps of CV_32FC3: channel c holds the gains of colour channel c.
class BlocksChannelsCompensator : public BlocksCompensator {
 public:
  BlocksChannelsCompensator(int bl_width = 32, int bl_height = 32, int nr_feeds = 1)
      : BlocksCompensator(bl_width, bl_height, nr_feeds) {}

  using ExposureCompensator::feed;
  void feed(const std::vector<cv::Point>& corners, const std::vector<cv::UMat>& images,
            const std::vector<std::pair<cv::UMat, uchar>>& masks) override;
};

}  // namespace lumaweave

// GPU helpers of the block compensators. cudaMultiply and cudaMagnitude run on `stream`; on the
// null stream the result is complete when the call returns.

// dst = src1 (CV_8UC3) times src2 (CV_32FC1 gain map covering src1) per pixel, rounded to nearest
// and saturated; dst may be src1 itself. A three-channel gain map ends the process (programming
// error); a map that does not cover the image, or of another type, raises cv::Exception.
void cudaMultiply(const lumaweave::cuda::GpuMat& src1, const lumaweave::cuda::GpuMat& src2,
                  lumaweave::cuda::GpuMat& dst, lumaweave::cuda::Stream& stream = lumaweave::cuda::Stream::Null());

// dst (CV_32FC1) = per-pixel intensity of an 8-bit image as the gain statistics measure it: the
// value itself for one channel, the Euclidean length of (b, g, r) for three.
void cudaMagnitude(const lumaweave::cuda::GpuMat& src, lumaweave::cuda::GpuMat& dst,
                   lumaweave::cuda::Stream& stream = lumaweave::cuda::Stream::Null());

// Pairwise overlap statistics of blocks already on the device, the same as the CPU gain feed
// gathers for them (blocks fed as images, masks with the plain feed's value 255).
//   block_locations: num_blocks rows of four CV_32S (CV_32SC1 x 4 columns or CV_32SC4 x 1):
//     x, y, width, height of block k in the common frame (its corner and its size).
//   block_images[k]: CV_32FC1 intensities (cudaMagnitude) of width x height; block_masks[k]: CV_8UC1,
//     same size; a pixel counts where both masks of a pair hold 255.
// Outputs, num_blocks x num_blocks, for every pair (i, j) whose rectangles overlap (i == j included):
//   N (CV_32S): N(i, j) = N(j, i) = max(1, number of pixels valid in both); 0 where they do not overlap.
//   I (CV_32F): I(i, j) = mean intensity of block i over those pixels, I(j, i) = that of block j;
//     0 where the pair has no common valid pixel.
//   skip (CV_8U): skip(i, j) = skip(j, i) = 0 for i != j with at least one common valid pixel, else 1.
//     Block i is skipped by the gain solve (keeps gain 1) exactly when row i of skip is all 1.
// Runs on the null stream and is complete on return (it frees device arrays, which waits).
// A device failure raises cv::Exception (cv::Error::GpuApiCallError) with the CUDA error text;
// a wrong count of masks or locations ends the process (programming error); blocks whose images
// or masks do not have their location's size raise cv::Exception.
void cudaBlockOverlapIntensity(const lumaweave::cuda::GpuMat& block_locations,
                               const std::vector<lumaweave::cuda::GpuMat>& block_images,
                               const std::vector<lumaweave::cuda::GpuMat>& block_masks, lumaweave::cuda::GpuMat& I,
                               lumaweave::cuda::GpuMat& N, lumaweave::cuda::GpuMat& skip);
