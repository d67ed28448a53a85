// The exposure GPU helpers: argument checks, outputs, device arrays; the kernels are in
// compensator_kernels.cu.
#include <memory>
#include <string>

#include "exposure/compensator_kernels.hpp"
#include "exposure/fatal_check.hpp"
#include "lumaweave/cuda/runtime.hpp"
#include "lumaweave/fast_compensator.hpp"

namespace lc = lumaweave::cuda;

namespace {

// A device array freed on every way out of the function.
struct DeviceArray {
  // Null until allocate succeeds; the destructor frees only a non-null pointer.
  void* ptr = nullptr;
  ~DeviceArray() {
    if (ptr) lc::free(ptr);
  }
};

void allocate(DeviceArray& array, std::size_t bytes, const char* what) {
  const lc::Error e = lc::malloc(&array.ptr, bytes);
  if (e != lc::Success) {
    // Reset so that the destructor does not free a pointer the failed call may have left behind.
    array.ptr = nullptr;
    CV_Error(cv::Error::GpuApiCallError, std::string(what) + " cudaMalloc failed: " + lc::getErrorString(e));
  }
}

void upload(DeviceArray& array, const void* host, std::size_t bytes, const char* what) {
  // A host-to-device copy of the view table; the host buffer must stay valid for the duration of
  // the call.
  const lc::Error e = lc::memcpy(array.ptr, host, bytes, lc::MemcpyHostToDevice);
  if (e != lc::Success)
    CV_Error(cv::Error::GpuApiCallError, std::string(what) + " cudaMemcpy failed: " + lc::getErrorString(e));
}

}  // namespace

void cudaMultiply(const lc::GpuMat& src1, const lc::GpuMat& src2, lc::GpuMat& dst, lc::Stream& stream) {
  const int channels1 = src1.channels(), channels2 = src2.channels();
  LW_FATAL_CHECK((channels1 == 3) && (channels2 == 1), "(channels1 == 3) && (channels2 == 1)");
  // The kernel reads one float of the map per pixel of the image: refuse a map that is smaller.
  CV_Assert(src1.type() == CV_8UC3 && src2.type() == CV_32FC1);
  // Example: a 640x480 image needs a map of at least 640x480; a larger map is read only in its
  // top-left part.
  CV_Assert(src2.cols >= src1.cols && src2.rows >= src1.rows);
  // If dst is src2, dst.create reallocates it because the type differs, and gain keeps the map's
  // old buffer alive for the launch.
  const lc::GpuMat image = src1, gain = src2;  // dst may be either of them
  // An empty image yields an empty dst, and no kernel is launched.
  if (image.empty()) {
    dst.release();
    return;
  }
  dst.create(image.size(), image.type());
  lumaweave::exposure::launchMultiply(image, gain, dst, stream);
}

void cudaMagnitude(const lc::GpuMat& src, lc::GpuMat& dst, lc::Stream& stream) {
  const int channels = src.channels();
  LW_FATAL_CHECK((channels <= 3) && (channels != 2), "(channels <= 3) && (channels != 2)");
  CV_Assert(src.depth() == CV_8U);
  // If dst is src, the switch to CV_32FC1 makes create reallocate it, while image keeps the source
  // buffer.
  const lc::GpuMat image = src;  // dst may be src
  if (image.empty()) {
    dst.release();
    return;
  }
  dst.create(image.size(), CV_32FC1);
  lumaweave::exposure::launchMagnitude(image, dst, stream);
}

void cudaBlockOverlapIntensity(const lc::GpuMat& block_locations, const std::vector<lc::GpuMat>& block_images,
                               const std::vector<lc::GpuMat>& block_masks, lc::GpuMat& I, lc::GpuMat& N,
                               lc::GpuMat& skip) {
  using lumaweave::exposure::BlockImageView;
  using lumaweave::exposure::BlockMaskView;
  const std::size_t num_blocks = block_images.size();
  LW_FATAL_CHECK((num_blocks == block_masks.size()) && (block_locations.rows == int(num_blocks)),
                 "(num_blocks == block_masks.size()) && (block_locations.rows == num_blocks)");
  const int n = int(num_blocks);
  // With no blocks, all three outputs are released and nothing is launched.
  if (n == 0) {
    I.release();
    N.release();
    skip.release();
    return;
  }
  // The kernel trusts every block to have its location's size: check that here, on the host.
  CV_Assert(block_locations.depth() == CV_32S && block_locations.cols * block_locations.channels() == 4);
  cv::Mat locations;
  // Downloaded to the host so each block's size can be checked against the third and fourth ints
  // of its row.
  block_locations.download(locations);
  std::unique_ptr<BlockImageView[]> image_views(new BlockImageView[num_blocks]);
  std::unique_ptr<BlockMaskView[]> mask_views(new BlockMaskView[num_blocks]);
  for (int k = 0; k < n; ++k) {
    const int* loc = locations.ptr<int>(k);
    const lc::GpuMat& image = block_images[std::size_t(k)];
    const lc::GpuMat& mask = block_masks[std::size_t(k)];
    CV_Assert(loc[2] >= 0 && loc[3] >= 0);
    CV_Assert(image.type() == CV_32FC1 && image.cols == loc[2] && image.rows == loc[3]);
    CV_Assert(mask.type() == CV_8UC1 && mask.size() == image.size());
    // The views hold raw device pointers into the GpuMats of block_images and block_masks, which
    // own that memory.
    image_views[std::size_t(k)] =
        BlockImageView{reinterpret_cast<const float*>(image.data), image.step, image.cols, image.rows};
    mask_views[std::size_t(k)] = BlockMaskView{mask.data, mask.step, mask.cols, mask.rows};
  }

  I.create(n, n, CV_32FC1);
  N.create(n, n, CV_32SC1);
  skip.create(n, n, CV_8UC1);
  I.setTo(cv::Scalar::all(0));
  N.setTo(cv::Scalar::all(0));
  skip.setTo(cv::Scalar::all(1));

  DeviceArray gpu_images, gpu_masks;
  // DeviceArray frees both arrays on return and on any throw, including a throw from the second
  // allocate or from an upload.
  allocate(gpu_images, num_blocks * sizeof(BlockImageView), "gpuBlockImages");
  allocate(gpu_masks, num_blocks * sizeof(BlockMaskView), "gpuBlockMasks");
  upload(gpu_images, image_views.get(), num_blocks * sizeof(BlockImageView), "gpuBlockImages");
  upload(gpu_masks, mask_views.get(), num_blocks * sizeof(BlockMaskView), "gpuBlockMasks");
  try {
    lumaweave::exposure::launchBlockOverlapIntensity(
        block_locations, static_cast<const BlockImageView*>(gpu_images.ptr),
        static_cast<const BlockMaskView*>(gpu_masks.ptr), n, I, N, skip, lc::Stream::Null());
  } catch (const cv::Exception& e) {
    // Exceptions with other codes are rethrown unchanged; launch errors get a message naming the
    // kernel.
    if (e.code != cv::Error::GpuApiCallError) throw;
    CV_Error(cv::Error::GpuApiCallError, "kernelBlockIntensity launch failed: " + e.err);
  }
}
