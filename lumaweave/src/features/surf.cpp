/*
 * A host front for the device SURF detector. It takes 8-bit grey, BGR or BGRA images, converts
 * them to grey, uploads the image and the optional mask, runs the wrapped detector and downloads
 * the descriptors into the caller's output. The getters and setters read and write the wrapped
 * detector's fields directly, so a change applies from its next run.
 */
#include "lumaweave/surf.hpp"

#include <opencv2/imgproc.hpp>

#include "lumaweave/cuda/surf.hpp"

namespace lumaweave {

SURF::SURF(double hessianThreshold, int nOctaves, int nOctaveLayers, bool extended, bool upright)
    : _surf(cuda::SURF_CUDA::create(hessianThreshold, nOctaves, nOctaveLayers, extended, 0.f, upright)) {}

SURF::~SURF() = default;

cv::Ptr<SURF> SURF::create(double hessianThreshold, int nOctaves, int nOctaveLayers, bool extended, bool upright) {
  return cv::makePtr<SURF>(hessianThreshold, nOctaves, nOctaveLayers, extended, upright);
}

void SURF::detectAndCompute(cv::InputArray image, cv::InputArray mask, std::vector<cv::KeyPoint>& keypoints,
                            cv::OutputArray descriptors, bool useProvidedKeypoints) {
  const cv::Mat img = image.getMat();
  CV_Assert(!img.empty());
  CV_Assert(img.type() == CV_8UC1 || img.type() == CV_8UC3 || img.type() == CV_8UC4);
  cv::Mat grey = img;
  if (img.channels() == 3) cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
  if (img.channels() == 4) cv::cvtColor(img, grey, cv::COLOR_BGRA2GRAY);
  const cv::Mat m = mask.getMat();
  CV_Assert(m.empty() || (m.type() == CV_8UC1 && m.size() == img.size()));

  const cuda::GpuMat d_img(grey);
  const cuda::GpuMat d_mask = m.empty() ? cuda::GpuMat() : cuda::GpuMat(m);
  // Without a descriptor output, provided keypoints are returned as given; otherwise keypoints are
  // only detected.
  if (!descriptors.needed()) {
    if (useProvidedKeypoints) return;  // nothing to compute
    (*_surf)(d_img, d_mask, keypoints);
    return;
  }
  cuda::GpuMat d_desc;
  (*_surf)(d_img, d_mask, keypoints, d_desc, useProvidedKeypoints);
  // When no keypoints remain, descriptors are released rather than left with earlier contents.
  if (d_desc.empty()) {
    descriptors.release();
    return;
  }
  cv::Mat host;
  d_desc.download(host);
  // One CV_32F row per returned keypoint, in the same order.
  host.copyTo(descriptors);
}

int SURF::descriptorSize() const { return _surf->descriptorSize(); }

void SURF::setHessianThreshold(double v) { _surf->hessianThreshold = v; }
double SURF::getHessianThreshold() const { return _surf->hessianThreshold; }
void SURF::setNOctaves(int v) { _surf->nOctaves = v; }
int SURF::getNOctaves() const { return _surf->nOctaves; }
void SURF::setNOctaveLayers(int v) { _surf->nOctaveLayers = v; }
int SURF::getNOctaveLayers() const { return _surf->nOctaveLayers; }
void SURF::setExtended(bool v) { _surf->extended = v; }
bool SURF::getExtended() const { return _surf->extended; }
void SURF::setUpright(bool v) { _surf->upright = v; }
bool SURF::getUpright() const { return _surf->upright; }

}  // namespace lumaweave
