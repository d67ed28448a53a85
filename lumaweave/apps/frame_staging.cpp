/*
 * FrameStaging owns one host buffer per input and one for the output. The buffers are either
 * page-locked, and then copied with upload and download, or shared memory that the device
 * addresses directly. Each frame goes through input(i) for every camera, toDevice, output, the
 * library call, and finally fromDevice. In mapped mode the device headers are rebuilt only when
 * the size or type changes, and fromDevice copies only when the library wrote into an image of its
 * own.
 */
#include "frame_staging.hpp"

namespace lwapps {

namespace cuda = lumaweave::cuda;

FrameStaging::FrameStaging(int inputs, bool mapped) : _mapped(mapped), _device_in(inputs) {
  const auto kind = _mapped ? cuda::HostMem::SHARED : cuda::HostMem::PAGE_LOCKED;
  for (int i = 0; i < inputs; ++i) _in.emplace_back(kind);
  _out = cuda::HostMem(kind);
}

cv::Mat FrameStaging::input(int i, cv::Size size, int type) {
  cuda::HostMem& buffer = _in.at(size_t(i));
  buffer.create(size, type);
  return buffer.createMatHeader();
}

std::vector<cuda::GpuMat>& FrameStaging::toDevice() {
  for (size_t i = 0; i < _in.size(); ++i) {
    const cuda::HostMem& buffer = _in[i];
    cuda::GpuMat& device = _device_in[i];
    if (!_mapped) {
      cuda::upload(buffer, device);
    } else if (device.data == nullptr || device.size() != buffer.size() || device.type() != buffer.type()) {
      device = buffer.createGpuMatHeader();
    }
  }
  return _device_in;
}

cuda::GpuMat& FrameStaging::output(cv::Size size, int type) {
  if (!_mapped) return _device_out;
  _out.create(size, type);
  if (_mapped_out.data == nullptr || _mapped_out.size() != size || _mapped_out.type() != type)
    _mapped_out = _out.createGpuMatHeader();
  _device_out = _mapped_out;
  return _device_out;
}

cv::Mat FrameStaging::fromDevice(const cuda::GpuMat& src) {
  // The library writes into the mapped buffer unless it had to allocate its own image.
  if (!(_mapped && src.data == _mapped_out.data && src.data != nullptr)) cuda::download(src, _out);
  return _out.createMatHeader();
}

}  // namespace lwapps
