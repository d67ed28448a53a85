// Two overlapping views of one real photograph for the blender tests: camera 0 sees the left
// part, camera 1 the right part (optionally with another exposure), with complementary masks
// whose seam runs straight or wavy through the overlap.
#pragma once

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "support/scene.hpp"

namespace lwtest {

struct BlendPair {
  cv::Mat images[2];  // CV_8UC3
  cv::Mat masks[2];   // CV_8UC1, 0 / 255
  std::vector<cv::Point> corners;
  std::vector<cv::Size> sizes;
  cv::Rect area;  // bounding rectangle in the common frame
  int seam_x = 0;  // mean seam column, relative to area

  std::vector<lumaweave::cuda::GpuMat> gpuMasks() const {
    return {lumaweave::cuda::GpuMat(masks[0]), lumaweave::cuda::GpuMat(masks[1])};
  }
};

// The photo at scene_size; camera 0 covers columns [0, 5/8), camera 1 [3/8, 1) scaled by gain1.
// origin: the common-frame position of the photo's top-left pixel.
inline BlendPair makeBlendPair(cv::Size scene_size, bool wavy, double gain1 = 1.0, cv::Point origin = {-37, 21}) {
  const cv::Mat scene = sceneImage(scene_size);
  BlendPair p;
  const int w = scene_size.width, h = scene_size.height;
  const int x1 = w * 3 / 8, w0 = w * 5 / 8;
  p.images[0] = scene(cv::Rect(0, 0, w0, h)).clone();
  scene(cv::Rect(x1, 0, w - x1, h)).convertTo(p.images[1], CV_8UC3, gain1);
  p.corners = {origin, origin + cv::Point(x1, 0)};
  p.sizes = {p.images[0].size(), p.images[1].size()};
  p.area = cv::Rect(origin, scene_size);
  p.seam_x = w / 2;
  p.masks[0] = cv::Mat(p.sizes[0], CV_8UC1, cv::Scalar(0));
  p.masks[1] = cv::Mat(p.sizes[1], CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < h; ++y) {
    const int seam = p.seam_x + (wavy ? int(std::lround(w / 40.0 * std::sin(y * 6.283185307179586 / 70.0))) : 0);
    for (int x = 0; x < w; ++x) {
      if (x < seam && x < w0) p.masks[0].at<uchar>(y, x) = 255;
      if (x >= seam && x >= x1) p.masks[1].at<uchar>(y, x - x1) = 255;
    }
  }
  return p;
}

}  // namespace lwtest
