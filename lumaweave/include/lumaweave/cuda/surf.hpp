// SURF (Bay, Ess, Tuytelaars, Van Gool, "Speeded-Up Robust Features", CVIU 2008) on device
// images, in the shape of OpenCV's cv::cuda::SURF_CUDA.
//
// Keypoints as OpenCV's SURF fills them: pt (pixel centres at integer coordinates), size = the
// detector's box filter side L at the interpolated scale (9 in the first layer; the Gaussian scale
// is s = 1.2 * size / 9), angle in degrees in [0, 360) (-1 when upright), response = determinant
// of the approximated Hessian on OpenCV's scale (each lobe of a box filter weighted by the inverse
// of its own area, the lobes shaped as OpenCV's; so hessianThreshold means what it means in
// OpenCV's SURF and SURF_CUDA), octave = octave index, class_id = sign of the Laplacian (1 when the
// trace of the Hessian is positive, i.e. a dark blob on a bright ground, else -1).
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {

class SURF_CUDA {
 public:
  SURF_CUDA();
  // nOctaveLayers: layers per octave in which extrema are searched (the octave holds two more
  // filters). keypointsRatio: at most keypointsRatio * image area keypoints, the strongest
  // responses first (0: no limit).
  explicit SURF_CUDA(double hessianThreshold, int nOctaves = 4, int nOctaveLayers = 2, bool extended = false,
                     float keypointsRatio = 0.01f, bool upright = false);
  ~SURF_CUDA();
  SURF_CUDA(const SURF_CUDA&) = delete;
  SURF_CUDA& operator=(const SURF_CUDA&) = delete;

  static cv::Ptr<SURF_CUDA> create(double hessianThreshold, int nOctaves = 4, int nOctaveLayers = 2,
                                   bool extended = false, float keypointsRatio = 0.01f, bool upright = false);

  int descriptorSize() const { return extended ? 128 : 64; }
  int defaultNorm() const { return cv::NORM_L2; }

  // img: CV_8UC1. mask: empty or CV_8UC1 of img's size; keypoints only where it is non-zero.
  // Keypoints come strongest first.
  void operator()(const GpuMat& img, const GpuMat& mask, std::vector<cv::KeyPoint>& keypoints);
  // descriptors: CV_32FC1, one row of descriptorSize() per keypoint, left on the device (empty
  // when there are no keypoints). useProvidedKeypoints: describe the given keypoints (their
  // orientation is recomputed unless upright) instead of detecting.
  void operator()(const GpuMat& img, const GpuMat& mask, std::vector<cv::KeyPoint>& keypoints,
                  GpuMat& descriptors, bool useProvidedKeypoints = false);

  // Frees the working buffers kept between calls.
  void releaseMemory();

  double hessianThreshold;
  int nOctaves;
  int nOctaveLayers;
  bool extended;
  bool upright;
  float keypointsRatio;

 private:
  void run(const GpuMat& img, const GpuMat& mask, std::vector<cv::KeyPoint>& keypoints, GpuMat& descriptors,
           bool describe, bool useProvidedKeypoints);
  struct Buffers;
  std::unique_ptr<Buffers> _buffers;
};

}  // namespace cuda
}  // namespace lumaweave
