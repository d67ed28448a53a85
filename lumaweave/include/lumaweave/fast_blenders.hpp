// Blenders that compose the warped images of the camera pair into one output image on the
// device: a masked copy with a hard seam (SimpleBlender) and Laplacian-pyramid blending
// (FastMultiBandBlender). Call order: prepare once for the geometry; per frame feed every
// image, then blend; update between frames when the masks change.
#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/cuda_types.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/stream.hpp"

namespace lumaweave {

class FastBlender {
 public:
  virtual ~FastBlender() = default;
  // corners: top-left of each image in the common frame; sizes: each image's size; masks:
  // CV_8UC1 of the image's size, non-zero = this image's pixels.
  virtual void prepare(const std::vector<cv::Point>& corners, const std::vector<cv::Size>& sizes,
                       const std::vector<cuda::GpuMat>& masks) = 0;
  // New masks of the sizes given to prepare.
  virtual void update(const std::vector<cuda::GpuMat>& masks) = 0;
  // The same, queued on a stream: masks written on that stream need no wait in between. This
  // fallback waits for the stream, then updates on the null stream.
  virtual void update(const std::vector<cuda::GpuMat>& masks, cuda::Stream& stream) {
    stream.waitForCompletion();
    update(masks);
  }
  virtual void feed(int index, const cuda::GpuMat& src, cuda::Stream& stream) = 0;
  // dst is created or reused; defined once every image of the frame was fed.
  virtual void blend(cuda::GpuMat& dst, cuda::Stream& stream) = 0;
};

// Masked copy of each image into the output; where both masks are set image 1 wins, and output
// pixels no mask covers keep what the buffer held. Exactly two images.
class SimpleBlender : public FastBlender {
 public:
  explicit SimpleBlender(int num_images);
  ~SimpleBlender() override;

  void prepare(const std::vector<cv::Point>& corners, const std::vector<cv::Size>& sizes,
               const std::vector<cuda::GpuMat>& masks) override;
  void update(const std::vector<cuda::GpuMat>& masks) override;
  void update(const std::vector<cuda::GpuMat>& masks, cuda::Stream& stream) override;
  void feed(int index, const cuda::GpuMat& src, cuda::Stream& stream) override;
  void blend(cuda::GpuMat& dst, cuda::Stream& stream) override;

 private:
  int _num_images;
  cv::Rect _roi;
  std::vector<cv::Rect> _rects;
  std::vector<cuda::GpuMat> _masks;
  std::vector<cuda::GpuMat> _images;
  std::vector<bool> _fed;  // fed since the last blend
};

// Multi-band (Laplacian pyramid) blending of two images, organised for video: geometry-only
// work and buffers in prepare, mask-dependent work in update, per frame only the source
// pyramids (feed) and the mix and collapse (blend), without device allocations.
// weight_type: CV_32F (weights 0..1) or CV_16S (fixed point, 256 = 1.0).
class FastMultiBandBlender : public FastBlender {
 public:
  explicit FastMultiBandBlender(int num_bands = 5, int weight_type = CV_32F);
  ~FastMultiBandBlender() override;

  void prepare(const std::vector<cv::Point>& corners, const std::vector<cv::Size>& sizes,
               const std::vector<cuda::GpuMat>& masks) override;
  void update(const std::vector<cuda::GpuMat>& masks) override;
  void update(const std::vector<cuda::GpuMat>& masks, cuda::Stream& stream) override;
  void feed(int index, const cuda::GpuMat& src, cuda::Stream& stream) override;
  // dst: CV_8UC3 of the size of the bounding rectangle of the inputs.
  void blend(cuda::GpuMat& dst, cuda::Stream& stream) override;

  int numBands() const { return num_bands_; }      // bands in use (0 before prepare)
  cv::Rect resultRoi() const { return dst_roi_final_; }
  cv::Rect paddedRoi() const { return dst_roi_; }  // rounded up to the pyramid grid

 private:
  cv::Size imageSize(int index) const;

  int actual_num_bands_;
  int weight_type_;
  int num_images_;
  int num_bands_;
  cv::Rect dst_roi_final_;
  cv::Rect dst_roi_;
  std::vector<cv::Point> tl_new_, br_new_;
  std::vector<int> top_, bottom_, left_, right_;
  std::vector<cuda::GpuMat> gpu_dst_ups_;
  std::vector<cuda::GpuMat> gpu_dst_pyr_laplace_;
  std::vector<cuda::GpuMat> gpu_dst_band_weights_;
  std::vector<cuda::GpuMat> gpu_imgs_with_border_;
  std::vector<std::vector<cuda::GpuMat>> gpu_src_pyr_laplace_vec_;
  std::vector<std::vector<cuda::GpuMat>> gpu_src_ups_;
  std::vector<cuda::GpuMat> gpu_add_masks_;
  std::vector<cuda::GpuMat> gpu_weight_maps_;
  std::vector<std::vector<cuda::GpuMat>> gpu_weight_pyr_gauss_vec_;
  std::vector<bool> fed_;  // fed since the last blend
};

}  // namespace lumaweave

namespace cv {
namespace cuda {
namespace device {
namespace blend {

// Accumulate src x weight into dst and weight into dst_weight over rc's width and height
// (x, y from 0). 16S weights are 8-bit fixed point (256 = 1.0). The stream-less forms run on the
// null stream; every form checks the launch (cv::Error::GpuApiCallError), and on the null
// stream the work is complete on return.
void addSrcWeightGpu32F(PtrStep<short> src, PtrStep<float> src_weight, PtrStep<short> dst, PtrStep<float> dst_weight,
                        cv::Rect& rc);
void addSrcWeightGpu32F(PtrStep<short> src, PtrStep<float> src_weight, PtrStep<short> dst, PtrStep<float> dst_weight,
                        cv::Rect& rc, lumaweave::cuda::Stream& stream);
void addSrcWeightGpu16S(PtrStep<short> src, PtrStep<short> src_weight, PtrStep<short> dst, PtrStep<short> dst_weight,
                        cv::Rect& rc);
void addSrcWeightGpu16S(PtrStep<short> src, PtrStep<short> src_weight, PtrStep<short> dst, PtrStep<short> dst_weight,
                        cv::Rect& rc, lumaweave::cuda::Stream& stream);

// Divide every channel of src by its accumulated weight, in place; where the weight is 0 the
// 16S form writes 0.
void normalizeUsingWeightMapGpu32F(PtrStep<float> weight, PtrStep<short> src, const int width, const int height);
void normalizeUsingWeightMapGpu32F(PtrStep<float> weight, PtrStep<short> src, const int width, const int height,
                                   lumaweave::cuda::Stream& stream);
void normalizeUsingWeightMapGpu16S(PtrStep<short> weight, PtrStep<short> src, const int width, const int height);
void normalizeUsingWeightMapGpu16S(PtrStep<short> weight, PtrStep<short> src, const int width, const int height,
                                   lumaweave::cuda::Stream& stream);

}  // namespace blend
}  // namespace device
}  // namespace cuda
}  // namespace cv
