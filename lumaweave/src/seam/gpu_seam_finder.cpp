// The frame-to-frame seam finder: one graph per overlapping pair, solved on a window around the
// overlap; while the seam is followed only a band around the previous seam is free and the
// previous flow is the warm start.
#include <cmath>
#include <stdexcept>

#include <opencv2/stitching/detail/util.hpp>

#include "lumaweave/cuda/arithm.hpp"
#include "lumaweave/gpu_seam_finder.hpp"

namespace cv {
namespace detail {

using lumaweave::Locations;

namespace {
// Capacities are rebuilt from scratch every this many solves of a pair, so rounding of the
// carried flow never accumulates.
constexpr int kRebuildEvery = 12;
}  // namespace

// Stores the solver parameters. gap widens every pair's window by that many pixels on each side of
// the overlap.
CudaGraphCutSeamFinder::CudaGraphCutSeamFinder(int iterationsPerCheck, int cost_type, int terminal_cost,
                                               bool use_previous_seam, int seam_window_min, int seam_window_max,
                                               int bad_region_penalty, float max_bfs_count_per_pixel, int gap_)
    : gap(gap_),
      iterationsPerCheck_(iterationsPerCheck),
      cost_type_(cost_type),
      terminal_cost_(terminal_cost),
      use_previous_seam_(use_previous_seam),
      seam_window_min_(seam_window_min),
      seam_window_max_(seam_window_max),
      bad_region_penalty_(bad_region_penalty),
      max_bfs_count_per_pixel_(max_bfs_count_per_pixel) {
  if (iterationsPerCheck < 1)
    throw std::invalid_argument("CudaGraphCutSeamFinder expects iterationsPerCheck of at least 1.");
  if (gap < 0) throw std::invalid_argument("CudaGraphCutSeamFinder expects a non-negative gap.");
}

CudaGraphCutSeamFinder::~CudaGraphCutSeamFinder() = default;

// Only the GpuMat path is supported, so this overload always throws.
void CudaGraphCutSeamFinder::find(const std::vector<UMat>&, const std::vector<Point>&, std::vector<UMat>&) {
  throw std::invalid_argument("GPUGraphCut expects GpuMats for src and masks. For UMat use GraphCutSeamFinder.");
}

// Accepts weights from 0 to CudaGCGraph::kMaxSeamHold inclusive. The value is used from the next
// solve on.
void CudaGraphCutSeamFinder::setTemporalWeight(int weight) {
  if (weight < 0 || weight > lumaweave::CudaGCGraph::kMaxSeamHold)
    throw std::invalid_argument("CudaGraphCutSeamFinder::setTemporalWeight expects a weight from 0 to 1000000.");
  temporal_weight_ = weight;
}

// Scales a foreground level on the 0–255 scale to the penalty, then rounds and clamps to [0,
// kMaxSeamHold]. For example, level 128 with penalty 1000 gives 128·1000/255 ≈ 501.96, which
// rounds to 502. Results of zero or below give 0.
int CudaGraphCutSeamFinder::temporalWeightFor(double foregroundLevel, int badRegionPenalty) {
  const double w = std::round(foregroundLevel * double(badRegionPenalty) / 255.0);
  const double most = double(lumaweave::CudaGCGraph::kMaxSeamHold);
  return w > 0 ? int(w < most ? w : most) : 0;
}

// Row-major index of the unordered pair (i, j) with i < j in the upper triangle. For n = 4,
// (0,1)→0, (0,3)→2, (1,2)→3 and (2,3)→5, six slots in all.
int CudaGraphCutSeamFinder::idx(size_t i, size_t j) const {
  const size_t n = sizes_.size();
  CV_Assert(i < j && j < n);
  return int(i * (2 * n - i - 1) / 2 + (j - i - 1));
}

// Interpolates linearly between the minimum and maximum percentages of the overlap width, then
// clamps. For example, min 10 and max 50 of a width of 200 give 20 and 100. A ratio of 0.25 then
// yields 20 + 80·0.25 = 40, and a ratio above 1 yields 100.
int CudaGraphCutSeamFinder::windowWidth(double ratio, int overlapWidth) const {
  const int windowMax = seam_window_max_ * overlapWidth / 100;
  const int windowMin = seam_window_min_ * overlapWidth / 100;
  const int width = int(double(windowMax - windowMin) * ratio + double(windowMin));
  if (width >= windowMax) return windowMax;
  return width > windowMin ? width : windowMin;
}

// With no previous masks given, the current masks serve as their own history.
void CudaGraphCutSeamFinder::setMasks(const std::vector<Point>& corners, std::vector<GpuMat>& masks) {
  setMasks(corners, masks, masks);
}

// Must run before findNextFrame. It sizes every per-pair table to n(n-1)/2 slots and sets each
// frame counter to 0, so the next solve of every pair is a first solve. An empty mask list returns
// early and keeps the old state.
void CudaGraphCutSeamFinder::setMasks(const std::vector<Point>& corners, std::vector<GpuMat>& masks,
                                      std::vector<GpuMat>& prevmasks) {
  if (masks.empty()) return;
  const size_t n = masks.size();
  if (corners.size() != n || prevmasks.size() != n)
    throw std::invalid_argument("CudaGraphCutSeamFinder::setMasks expects one corner and one previous mask per mask.");
  for (size_t i = 0; i < n; ++i)
    if (masks[i].type() != CV_8U || prevmasks[i].type() != CV_8U || prevmasks[i].size() != masks[i].size())
      throw std::invalid_argument("CudaGraphCutSeamFinder::setMasks expects CV_8U masks and previous masks of the same size.");

  // Start over: the old pairs' graphs release their buffers here.
  sizes_.assign(n, Size());
  masks_.assign(n, GpuMat());
  for (size_t i = 0; i < n; ++i) {
    sizes_[i] = masks[i].size();
    masks_[i] = masks[i].clone();
  }
  corners_ = corners;
  const size_t pairs = n * (n - 1) / 2;
  locs_.assign(pairs, Locations());
  submasks_.assign(pairs, {});
  prevmasks_.assign(pairs, {});
  lastResult_.assign(pairs, {});
  scratch_.assign(pairs, PairScratch());
  graphs_.clear();
  graphs_.resize(pairs);
  frameNumber_.assign(pairs, 0);
  forceRestart_.assign(pairs, 0);

  for (size_t i = 0; i + 1 < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      Rect roi;
      // A pair that does not overlap keeps an empty Locations and an uninitialised graph.
      // findNextFrame skips it with the same overlapRoi test.
      if (!overlapRoi(corners_[i], corners_[j], sizes_[i], sizes_[j], roi)) continue;
      const size_t s = size_t(idx(i, j));
      // The graph covers the overlap grown by gap on all four sides. For example, a 100x80 overlap
      // with gap 5 gives a 110x90 window.
      const Rect window(roi.x - gap, roi.y - gap, roi.width + 2 * gap, roi.height + 2 * gap);
      locs_[s] = Locations(window, corners_[i], corners_[j]);
      graphs_[s].init(window.width, window.height, 2, true);
      // Each stored mask is turned to CV_32S in place the first time a pair needs it. Masks with
      // no overlapping pair stay CV_8U.
      if (masks_[i].type() != CV_32S) masks_[i].convertTo(masks_[i], CV_32S);
      if (masks_[j].type() != CV_32S) masks_[j].convertTo(masks_[j], CV_32S);
      GpuMat submask1, submask2, prev1, prev2, prevsub1, prevsub2;
      lumaweave::copySubimageWithBorder(masks_[i], submask1, window, corners_[i]);
      lumaweave::copySubimageWithBorder(masks_[j], submask2, window, corners_[j]);
      // The previous masks stay CV_8U in the caller. Only the per-pair crops are kept, as CV_32S.
      prevmasks[i].convertTo(prev1, CV_32S);
      prevmasks[j].convertTo(prev2, CV_32S);
      lumaweave::copySubimageWithBorder(prev1, prevsub1, window, corners_[i]);
      lumaweave::copySubimageWithBorder(prev2, prevsub2, window, corners_[j]);
      submasks_[s] = {submask1, submask2};
      prevmasks_[s] = {prevsub1, prevsub2};
    }
}

void CudaGraphCutSeamFinder::findNextFrame(const std::vector<GpuMat>& images, const std::vector<GpuMat>& foreground,
                                           std::vector<GpuMat>& masks_result) {
  findNextFrame(images, foreground, masks_result, lumaweave::cuda::Stream::Null());
}

// All inputs must match the sizes given to setMasks, and the checks run before any pair is
// touched.
void CudaGraphCutSeamFinder::findNextFrame(const std::vector<GpuMat>& images, const std::vector<GpuMat>& foreground,
                                           std::vector<GpuMat>& masks_result, lumaweave::cuda::Stream& stream) {
  const size_t n = sizes_.size();
  if (images.size() != n)
    throw std::invalid_argument(
        "CudaGraphCutSeamFinder::findNextFrame expects as many images as masks were given to "
        "CudaGraphCutSeamFinder::setMasks.");
  if (foreground.size() != n)
    throw std::invalid_argument("CudaGraphCutSeamFinder::findNextFrame expects one foreground image per image.");
  if (masks_result.size() < n)
    throw std::invalid_argument("CudaGraphCutSeamFinder::findNextFrame expects masks_result to hold one entry per image.");
  for (size_t i = 0; i < n; ++i) {
    if (images[i].size() != sizes_[i] || images[i].depth() != CV_8U || images[i].channels() != 3)
      throw std::invalid_argument("CudaGraphCutSeamFinder::findNextFrame expects 8-bit colour images of the mask sizes.");
    if (foreground[i].size() != sizes_[i] || foreground[i].channels() != 1)
      throw std::invalid_argument(
          "CudaGraphCutSeamFinder::findNextFrame expects single-channel foreground images of the mask sizes.");
  }
  images_ = images;
  foreground_ = foreground;
  // Pairs run in index order, and each pair writes both of its images' result masks from its own
  // copy of the stored masks. An image in several overlapping pairs therefore ends with the mask
  // from the last pair processed.
  for (size_t i = 0; i + 1 < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      Rect roi;
      if (overlapRoi(corners_[i], corners_[j], sizes_[i], sizes_[j], roi))
        findInPairNextFrame(i, j, roi, masks_result, stream);
    }
}

// Converts both full images to matType, keeping their channel count. It then crops the pair's
// window from each, taking each image's own top-left corner into account.
void CudaGraphCutSeamFinder::initSubImgs(const Locations& loc, const GpuMat& img1, const GpuMat& img2, GpuMat& subimg1,
                                         GpuMat& subimg2, int matType, GpuMat& converted1, GpuMat& converted2,
                                         lumaweave::cuda::Stream& stream) {
  img1.convertTo(converted1, CV_MAKETYPE(matType, img1.channels()), stream);
  img2.convertTo(converted2, CV_MAKETYPE(matType, img2.channels()), stream);
  lumaweave::copySubimageWithBorder(converted1, subimg1, loc.roi, loc.tl1, stream);
  lumaweave::copySubimageWithBorder(converted2, subimg2, loc.roi, loc.tl2, stream);
}

// Chooses one of three ways to build the graph. These are a fresh graph on a pair's first solve, a
// warm start from the previous flow while the seam is followed, and a fresh graph after a restart
// or when seams are not followed.
void CudaGraphCutSeamFinder::findInPairNextFrame(size_t first, size_t second, Rect roi,
                                                 std::vector<GpuMat>& masks_result,
                                                 lumaweave::cuda::Stream& stream) {
  const size_t s = size_t(idx(first, second));
  const Locations loc = locs_[s];
  if (cost_type_ != COST_COLOR) CV_Error_(Error::StsBadArg, ("unsupported pixel similarity measure"));
  PairScratch& w = scratch_[s];
  // Works on copies, so the masks stored by setMasks stay as given from frame to frame.
  masks_[first].copyTo(w.mask1, stream);
  masks_[second].copyTo(w.mask2, stream);
  GpuMat& mask1 = w.mask1;
  GpuMat& mask2 = w.mask2;
  GpuMat& submask1 = submasks_[s].first;
  GpuMat& submask2 = submasks_[s].second;
  GpuMat& prevsubmask1 = prevmasks_[s].first;
  GpuMat& prevsubmask2 = prevmasks_[s].second;
  lumaweave::CudaGCGraph& graph = graphs_[s];
  int& frameNumber = frameNumber_[s];
  int& forceRestart = forceRestart_[s];

  // The band starts at the minimum percentage of the overlap width. Only the warm-start branch
  // widens it.
  int seam_window = seam_window_min_ * loc.roi.width / 100;
  const int overlapSize = loc.roi.width * loc.roi.height;
  // The zero foreground buffer is reallocated only when the window's size or type changes.
  if (w.zero.size() != submask1.size() || w.zero.type() != CV_32S) {
    w.zero.create(submask1.size(), CV_32S);
    w.zero.setTo(Scalar::all(0), stream);
  }
  const GpuMat& zero = w.zero;
  GpuMat &subimg1 = w.subimg1, &subimg2 = w.subimg2, &subfg1 = w.subfg1, &subfg2 = w.subfg2, &lastSeam = w.lastSeam;
  initSubImgs(loc, images_[first], images_[second], subimg1, subimg2, CV_32F, w.converted1, w.converted2, stream);
  initSubImgs(loc, foreground_[first], foreground_[second], subfg1, subfg2, CV_32S, w.fgconverted1, w.fgconverted2,
              stream);

  const int tc = terminal_cost_, bp = bad_region_penalty_;
  graph.setSeamHold(temporal_weight_, seam_window);
  // On a first solve the graph ignores foreground. Until a cut exists, the fallback seam is the
  // first image's window mask.
  if (frameNumber == 0) {
    submask1.copyTo(lastSeam, stream);
    graph.setGraphWeightsColor(subimg1, subimg2, submask1, submask2, submask1, submask2, zero, zero, tc, bp, true,
                               stream);
  } else if (forceRestart == 0 && use_previous_seam_) {
    GpuMat &seamMaskInt = w.seamMaskInt, &seamMask = w.seamMask, &imgfg = w.imgfg;
    graph.updateSeamMask(submask1, seamMaskInt, seam_window, stream);
    seamMaskInt.convertTo(seamMask, CV_8U, stream);
    lumaweave::cuda::add(subfg1, subfg2, imgfg, GpuMat(), -1, stream);
    // How much moved inside the band decides its width: the host waits for that sum.
    lumaweave::cuda::calcSum(imgfg, w.bandSum, seamMask, stream);
    w.bandSum.download(w.bandSumHost, stream);
    if (!stream.isNull()) stream.waitForCompletion();
    const Scalar diff(w.bandSumHost.ptr<double>()[0]);
    // The largest expected activity is 30 per pixel over a band of rows by seam_window. The ratio
    // is the measured foreground sum against that value.
    const double maxDiff = double(subimg1.rows) * 30.0 * seam_window;
    // A band of width 0 has seen no activity, rather than 0/0 of it.
    const double ratio = maxDiff > 0 ? diff[0] / maxDiff : 0.0;
    seam_window = windowWidth(ratio, loc.roi.width);
    prevsubmask1.copyTo(lastSeam, stream);
    // What moves within twice the band of the old seam frees its row: the cut there steps
    // aside before the motion reaches it.
    graph.setSeamHold(temporal_weight_, 2 * seam_window);
    graph.updateSeamMask(submask1, seamMaskInt, seam_window, stream);
    lumaweave::processPrevSeam(submask1, submask2, seamMaskInt, prevsubmask1, prevsubmask2, stream);
    // Every 12th solve, for example frames 12 and 24, rebuilds the capacities from scratch. Other
    // solves adjust the residual graph left by the previous flow.
    if (frameNumber % kRebuildEvery == 0)
      graph.setGraphWeightsColor(subimg1, subimg2, submask1, submask2, prevsubmask1, prevsubmask2, subfg1, subfg2, tc,
                                 bp, true, stream);
    else
      graph.updateLastResidualGraph(subimg1, subimg2, submask1, submask2, prevsubmask1, prevsubmask2, subfg1, subfg2,
                                    tc, bp, stream);
  } else {
    // Reached after a restart, or on every solve when seams are not followed. The capacities are
    // rebuilt with the current masks standing in as the previous ones.
    submask1.copyTo(lastSeam, stream);
    graph.setGraphWeightsColor(subimg1, subimg2, submask1, submask2, submask1, submask2, subfg1, subfg2, tc, bp, true,
                               stream);
  }

  // The factor is 1 normally, 6 after a restart or when seams are not followed, and 11 when both
  // apply. For example, a 200x100 overlap at 2 BFS per pixel allows 40000 units, 240000 or 440000.
  const int factor = (forceRestart + (use_previous_seam_ ? 0 : 1)) * 5 + 1;
  const int budget = int(float(overlapSize) * max_bfs_count_per_pixel_) * factor;
  GpuMat& labels = w.labels;
  // A return of 1 sets up the next solve of this pair as a restart, and this frame then takes no
  // labels from the cut.
  forceRestart = graph.maxflow(labels, submask1, submask2, iterationsPerCheck_, budget, stream);
  const GpuMat* cut = &labels;
  if (forceRestart == 1) {
    if (!use_previous_seam_ && !lastResult_[s].first.empty()) {
      // No labels this frame: the pair keeps its previous cut.
      lastResult_[s].first.copyTo(masks_result[first], stream);
      lastResult_[s].second.copyTo(masks_result[second], stream);
      ++frameNumber;
      return;
    }
    cut = &lastSeam;  // the previous decision (or, on a first solve, the overlap to the first image)
  }

  lumaweave::updateMasks(*const_cast<GpuMat*>(cut), mask1, mask2, submask1, submask2, prevsubmask1, prevsubmask2, roi,
                         corners_[first], corners_[second], gap, stream);
  mask1.convertTo(masks_result[first], CV_8U, stream);
  mask2.convertTo(masks_result[second], CV_8U, stream);
  // These masks are the fallback for a later solve that ends without labels.
  masks_result[first].copyTo(lastResult_[s].first, stream);
  masks_result[second].copyTo(lastResult_[s].second, stream);
  // The flow and the seam are kept for the next warm start only when the seam is being followed.
  if (use_previous_seam_) {
    graph.updateEdgeCapacities(stream);
    graph.updateSeam(prevsubmask1, frameNumber != 0, stream);
  }
  ++frameNumber;
}

}  // namespace detail
}  // namespace cv
