// A seam finder that follows the seam of every overlapping image pair from frame to frame with
// the device graph cut, and the seam and mask operations around it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>

#include "lumaweave/cudaGraphCut.hpp"

namespace lumaweave {

// The seam window of a pair in panorama coordinates (overlap grown by the gap) and the corners of
// the pair's two images.
struct Locations {
  Locations() = default;
  Locations(cv::Rect roi_, cv::Point tl1_, cv::Point tl2_) : roi(roi_), tl1(tl1_), tl2(tl2_) {}
  cv::Rect roi;
  cv::Point tl1, tl2;
};

// --- window and mask operations ------------------------------------------------------------------

// dst = the roi (panorama coordinates) of src whose top-left corner is tl, zero where src does
// not reach. CV_32FC3 or CV_32S only (std::invalid_argument otherwise).
// With a stream (here and below) the work is queued on it; without, it is complete on return.
void copySubimageWithBorder(const GpuMat& src, GpuMat& dst, cv::Rect roi, cv::Point tl,
                            cuda::Stream& stream = cuda::Stream::Null());
// Inside the band (non-zero seamMask) each previous-decision mask takes its coverage mask again.
void processPrevSeam(GpuMat& submask1, GpuMat& submask2, GpuMat& seamMask, GpuMat& prevsubmask1,
                     GpuMat& prevsubmask2, cuda::Stream& stream = cuda::Stream::Null());
// Writes the cut (labels over the window: non-zero = first image) into the two full CV_32S masks
// over roi (the overlap, without the gap) and into the window's previous-decision masks.
void updateMasks(GpuMat& labels, GpuMat& mask1, GpuMat& mask2, GpuMat& submask1, GpuMat& submask2,
                 GpuMat& prevmask1, GpuMat& prevmask2, cv::Rect roi, cv::Point tl1, cv::Point tl2, int gap,
                 cuda::Stream& stream = cuda::Stream::Null());
// The same for the full masks only; does not wait for the device.
void updateMasks(GpuMat& labels, GpuMat& mask1, GpuMat& mask2, cv::Rect roi, cv::Point tl1, cv::Point tl2, int gap);

// The seam of two CV_8U masks found at a coarse scale, brought to size (CV_8U, 0 or 255) along a
// smooth path instead of coarse steps: each pixel goes to the mask whose bilinear value there is
// the larger (the first on a tie), to neither where both are 0. Throws std::invalid_argument for
// masks that are empty, not CV_8U or of different sizes, and for an empty size.
void upscaleSeamMasks(const GpuMat& small0, const GpuMat& small1, GpuMat& full0, GpuMat& full1, cv::Size size,
                      cuda::Stream& stream = cuda::Stream::Null());

// --- inspection utilities ------------------------------------------------------------------------

// dst (existing, CV_32S): per row, src where the row's first-image run of submask ends within
// border columns, else 0.
void updatePrevMask(GpuMat& submask, const GpuMat& src, GpuMat& dst, int border);
// Composes two CV_8UC3 window images through their CV_8U masks; seam pixels (both masks) red.
void drawSeam(GpuMat& subimg1, GpuMat& subimg2, GpuMat& submask1, GpuMat& submask2, GpuMat& output);
// CV_32F: squared colour distance of src1 to src2 plus that of src3 to src4 (CV_32FC3 inputs).
void diffImages(const GpuMat& src1, const GpuMat& src2, const GpuMat& src3, const GpuMat& src4, GpuMat& dst);
// rows x cols CV_32FC3: positive elements green, negative red, zero black.
void sign(int* src, GpuMat& dst, int rows, int cols);
// Logical negation: non-zero -> 0, 0 -> 255 (the mask convention, for CV_8U and CV_32S).
void _not(const GpuMat& src, GpuMat& dst);
void getAsGpuMat(int* src, GpuMat& dst, int rows, int cols);
void saveImagesc(const GpuMat& gpumat, std::string filename);
void saveImagesc(int* arr, std::string filename, int rows, int cols);
void imagesc(const GpuMat& gpumat, std::string str);
void imagesc(int* arr, std::string str, int rows, int cols);
// Raw array file: int32 count n, then n int32 values, machine byte order.
void arrayToFile(int* gpuArr, int rows, int cols, std::string filename);
// Loads a raw array file into gpuArr; throws std::runtime_error when the file cannot be opened,
// is short or its count is negative, and std::invalid_argument when its count differs from
// expected (when expected >= 0), before anything is copied.
void fileToArray(std::string filename, int* gpuArr, int expected = -1);

}  // namespace lumaweave

namespace cv {
namespace detail {

class CudaGraphCutSeamFinder : public GraphCutSeamFinderBase, public SeamFinder {
 public:
  using GpuMat = lumaweave::cuda::GpuMat;

  CudaGraphCutSeamFinder(int iterationsPerCheck = 10, int cost_type = COST_COLOR, int terminal_cost = 100000,
                         bool use_previous_seam = true, int seam_window_min = 9, int seam_window_max = 23,
                         int bad_region_penalty = 10000, float max_bfs_count_per_pixel = 0.5f, int gap = 10);
  ~CudaGraphCutSeamFinder() override;
  // Holds the pairs' graphs: movable, never copied.
  CudaGraphCutSeamFinder(const CudaGraphCutSeamFinder&) = delete;
  CudaGraphCutSeamFinder& operator=(const CudaGraphCutSeamFinder&) = delete;
  CudaGraphCutSeamFinder(CudaGraphCutSeamFinder&&) = default;

  // Always throws: this finder works on device images.
  void find(const std::vector<UMat>& src, const std::vector<Point>& corners, std::vector<UMat>& masks) override;

  void setMasks(const std::vector<Point>& corners, std::vector<GpuMat>& masks, std::vector<GpuMat>& prevmasks);
  void setMasks(const std::vector<Point>& corners, std::vector<GpuMat>& masks);
  // One frame: images 8-bit colour, foreground single-channel, both of the mask sizes;
  // masks_result holds one entry per image (overwritten for images that overlap another).
  void findNextFrame(const std::vector<GpuMat>& images, const std::vector<GpuMat>& foreground,
                     std::vector<GpuMat>& masks_result);
  // The same on a stream: the inputs may still be being written on it, and masks_result is ready
  // when the stream is. The host waits twice per overlapping pair (the band's activity and the
  // solve's verdict decide what runs next), for this stream alone.
  void findNextFrame(const std::vector<GpuMat>& images, const std::vector<GpuMat>& foreground,
                     std::vector<GpuMat>& masks_result, lumaweave::cuda::Stream& stream);

  // Temporal coherence while the seam is followed: a cut pays this much per edge and column of
  // distance from the previous frame's seam, so cuts of nearly equal cost keep the seam where it
  // was and it moves only where colour or foreground make it worth it; a row in which something
  // moves within twice the band's half-width of the seam (foreground of
  // CudaGCGraph::kMovingLevel or more) is left free of it, so the seam steps aside from people as
  // readily as without the hold. 0 (the default) is off and
  // gives exactly the cuts of a finder without it. Throws std::invalid_argument outside
  // [0, lumaweave::CudaGCGraph::kMaxSeamHold].
  void setTemporalWeight(int weight);
  int temporalWeight() const { return temporal_weight_; }
  // The weight at which leaving the previous seam by one column costs as much as cutting once
  // through foreground of the given level (0-255) under this bad_region_penalty; clamped to what
  // setTemporalWeight takes.
  static int temporalWeightFor(double foregroundLevel, int badRegionPenalty);

  // The graph of pair (i, j), i < j (diagnostics, benchmarks).
  const lumaweave::CudaGCGraph& graph(size_t i, size_t j) const { return graphs_[size_t(idx(i, j))]; }
  int frameNumber(size_t i, size_t j) const { return frameNumber_[size_t(idx(i, j))]; }
  int forceRestart(size_t i, size_t j) const { return forceRestart_[size_t(idx(i, j))]; }
  int windowWidth(double ratio, int overlapWidth) const;

 private:
  void findInPairNextFrame(size_t first, size_t second, Rect roi, std::vector<GpuMat>& masks_result,
                           lumaweave::cuda::Stream& stream);
  void initSubImgs(const lumaweave::Locations& loc, const GpuMat& img1, const GpuMat& img2, GpuMat& subimg1,
                   GpuMat& subimg2, int matType, GpuMat& converted1, GpuMat& converted2,
                   lumaweave::cuda::Stream& stream);
  int idx(size_t i, size_t j) const;

  const int gap;
  int iterationsPerCheck_;
  int cost_type_;
  int terminal_cost_;
  bool use_previous_seam_;
  int seam_window_min_, seam_window_max_;
  int bad_region_penalty_;
  float max_bfs_count_per_pixel_;
  int temporal_weight_ = 0;

  std::vector<GpuMat> images_, foreground_;
  std::vector<Size> sizes_;
  std::vector<Point> corners_;
  std::vector<GpuMat> masks_;
  std::vector<lumaweave::Locations> locs_;
  std::vector<std::pair<GpuMat, GpuMat>> submasks_, prevmasks_;
  std::vector<lumaweave::CudaGCGraph> graphs_;
  // Per pair: solves done, and whether the last one overran its search budget.
  std::vector<int> frameNumber_, forceRestart_;
  // Per pair: the last cut masks, kept when a solve has no labels to give.
  std::vector<std::pair<GpuMat, GpuMat>> lastResult_;
  // Per pair: the working images of a solve, kept so that a video allocates nothing per frame.
  struct PairScratch {
    GpuMat mask1, mask2, zero, converted1, converted2, fgconverted1, fgconverted2, subimg1, subimg2, subfg1, subfg2, lastSeam, seamMaskInt, seamMask,
        imgfg, labels, bandSum;
    Mat bandSumHost;
  };
  std::vector<PairScratch> scratch_;
};

}  // namespace detail
}  // namespace cv
