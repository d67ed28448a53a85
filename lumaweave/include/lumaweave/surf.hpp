// SURF as a cv::Feature2D for host programs and the offline stitchers: the image is uploaded,
// run through the same kernels as cuda::SURF_CUDA, and the results downloaded. Works with
// cv::detail::computeImageFeatures and the cv::detail feature matchers.
#pragma once

#include <string>
#include <vector>

#include <opencv2/features2d.hpp>

namespace lumaweave {

namespace cuda {
class SURF_CUDA;
}

class SURF : public cv::Feature2D {
 public:
  // nOctaveLayers: layers per octave in which extrema are searched.
  static cv::Ptr<SURF> create(double hessianThreshold = 100, int nOctaves = 4, int nOctaveLayers = 3,
                              bool extended = false, bool upright = false);

  SURF(double hessianThreshold, int nOctaves, int nOctaveLayers, bool extended, bool upright);
  ~SURF() override;

  // image: CV_8UC1, or CV_8UC3 / CV_8UC4 (BGR, BGRA), converted to grey first. mask: empty or
  // CV_8UC1 of the image's size. descriptors: CV_32F, descriptorSize() per keypoint.
  void detectAndCompute(cv::InputArray image, cv::InputArray mask, std::vector<cv::KeyPoint>& keypoints,
                        cv::OutputArray descriptors, bool useProvidedKeypoints = false) override;

  int descriptorSize() const override;
  int descriptorType() const override { return CV_32F; }
  int defaultNorm() const override { return cv::NORM_L2; }
  cv::String getDefaultName() const override { return "Feature2D.SURF"; }

  void setHessianThreshold(double v);
  double getHessianThreshold() const;
  void setNOctaves(int v);
  int getNOctaves() const;
  void setNOctaveLayers(int v);
  int getNOctaveLayers() const;
  void setExtended(bool v);
  bool getExtended() const;
  void setUpright(bool v);
  bool getUpright() const;

 private:
  cv::Ptr<cuda::SURF_CUDA> _surf;
};

}  // namespace lumaweave
