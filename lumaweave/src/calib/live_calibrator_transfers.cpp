/*
 * Manages the host buffers that frames pass through. An input slot is written on the host and then
 * reaches the device either as a view of that memory, when mapped, or by an upload. The one output
 * buffer is either composed into by the device directly, when mapped, or receives a download.
 * deviceView keeps the device header for each host allocation, so frames of unchanged size and
 * type reuse it.
 */
#include "calib/live_calibrator_transfers.hpp"

namespace lumaweave {

const cuda::GpuMat& TransferBuffers::Buffer::deviceView() {
  // A changed data pointer means create() reallocated the host memory, so the cached header points
  // at freed memory and must be rebuilt.
  if (viewed != host.data) {
    view = host.createGpuMatHeader();
    viewed = host.data;
  }
  return view;
}

TransferBuffers::TransferBuffers(bool mapped) : _mapped(mapped), _in(SLOTS) {
  const auto kind = _mapped ? cuda::HostMem::SHARED : cuda::HostMem::PAGE_LOCKED;
  for (Buffer& buffer : _in) buffer.host = cuda::HostMem(kind);
  _out.host = cuda::HostMem(kind);
}

cv::Mat TransferBuffers::input(int slot, cv::Size size, int type) {
  cuda::HostMem& host = _in.at(size_t(slot)).host;
  host.create(size, type);
  return host.createMatHeader();
}

void TransferBuffers::toDevice(int slot, const cv::Mat& written, cuda::GpuMat& device) {
  Buffer& buffer = _in.at(size_t(slot));
  // Normally the caller wrote into this slot's buffer through input(); only a Mat that was
  // reallocated elsewhere is staged into the buffer first.
  if (written.data != buffer.host.data) {
    buffer.host.create(written.size(), written.type());
    cv::Mat staged = buffer.host.createMatHeader();
    written.copyTo(staged);
  }
  if (_mapped)
    device = buffer.deviceView();
  else
    cuda::upload(buffer.host, device);
}

void TransferBuffers::output(cv::Size size, int type, cuda::GpuMat& device) {
  if (!_mapped) {
    device.create(size, type);
    return;
  }
  // When mapped, the device writes straight into host memory, so toHost can skip the download for
  // this image.
  _out.host.create(size, type);
  device = _out.deviceView();
}

void TransferBuffers::toHost(const cuda::GpuMat& src, cv::OutputArray dst) {
  // Composed in place when mapped; an image the device holds elsewhere still comes down.
  if (!(_mapped && src.data != nullptr && src.data == _out.deviceView().data)) cuda::download(src, _out.host);
  _out.host.createMatHeader().copyTo(dst);
}

}  // namespace lumaweave
