// The host side of a program's per-frame transfers: page-locked buffers, allocated once and
// reused frame after frame, so uploads and downloads run at the bus's speed without a staging
// copy of the driver's. Where the device maps host memory (the boards' integrated GPUs) the
// device reads and writes the same buffers and nothing is copied at all.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/host_mem.hpp"

namespace lwapps {

class FrameStaging {
 public:
  // mapped: let the device work on the buffers themselves; by default where it shares the host's RAM.
  explicit FrameStaging(int inputs, bool mapped = lumaweave::cuda::HostMem::sharesMemoryWithDevice());
  FrameStaging(const FrameStaging&) = delete;
  FrameStaging& operator=(const FrameStaging&) = delete;

  // The buffer of input i as a host image of this size and type, to be filled by the caller
  // (reallocated only when the size or type changes).
  cv::Mat input(int i, cv::Size size, int type);
  // The inputs on the device, after input(i) was filled for each.
  std::vector<lumaweave::cuda::GpuMat>& toDevice();
  // A device image to give the library as its output: over the output buffer when mapped
  // (then fromDevice copies nothing), else a reused device image.
  lumaweave::cuda::GpuMat& output(cv::Size size, int type);
  // The output in host memory, valid until the next call; src is the image the library wrote.
  cv::Mat fromDevice(const lumaweave::cuda::GpuMat& src);

  bool mapped() const { return _mapped; }

 private:
  bool _mapped;
  std::vector<lumaweave::cuda::HostMem> _in;
  std::vector<lumaweave::cuda::GpuMat> _device_in;
  lumaweave::cuda::HostMem _out;
  lumaweave::cuda::GpuMat _device_out, _mapped_out;
};

}  // namespace lwapps
