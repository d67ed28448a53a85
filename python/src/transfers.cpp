/*
 * Moves frames between caller arrays and device images in the way a Staging value picks, fixed
 * when an Upload or Download is built. With None, device headers lie over the caller's own memory
 * and nothing is copied. PageLocked passes data through a reused HostMem buffer plus an explicit
 * transfer, while Mapped hands out that buffer's device view directly. Download::finish treats an
 * image as written in place only when it is the view target() last made over the current buffer.
 */
#include "transfers.hpp"

#include "lumaweave/cuda/runtime.hpp"

namespace lwpy {

namespace cuda = lumaweave::cuda;

namespace {

cuda::HostMem::AllocType allocType(Staging staging) {
  return staging == Staging::Mapped ? cuda::HostMem::SHARED : cuda::HostMem::PAGE_LOCKED;
}

// The header borrows host's data and row step, so a cropped view keeps its parent's stride and the
// result is valid only while host's memory lives.
cuda::GpuMat headerOver(const cv::Mat& host) {
  return cuda::GpuMat(host.rows, host.cols, host.type(), host.data, host.step);
}

}  // namespace

const cuda::GpuMat& StagingBuffer::deviceView() {
  // A changed data pointer means create() reallocated the buffer; when size and type stay the
  // same, the pointer stays and the cached view is reused.
  if (viewed != host.data) {
    view = host.createGpuMatHeader();
    viewed = host.data;
  }
  return view;
}

Staging stagingForBackend() {
  if (cuda::activeBackend() == cuda::Backend::Host) return Staging::None;
  return cuda::HostMem::sharesMemoryWithDevice() ? Staging::Mapped : Staging::PageLocked;
}

Upload::Upload(Staging staging) : _staging(staging) { _buffer.host = cuda::HostMem(allocType(staging)); }

cuda::GpuMat Upload::operator()(const cv::Mat& frame) {
  if (_staging == Staging::None) return headerOver(frame);
  _buffer.host.create(frame.size(), frame.type());
  cv::Mat staged = _buffer.host.createMatHeader();
  frame.copyTo(staged);
  if (_staging == Staging::Mapped) return _buffer.deviceView();
  cuda::upload(_buffer.host, _device);
  return _device;
}

Download::Download(Staging staging) : _staging(staging) { _buffer.host = cuda::HostMem(allocType(staging)); }

cuda::GpuMat& Download::target(const cv::Mat& host) {
  if (_staging == Staging::None) {
    _target = headerOver(host);
  } else if (_staging == Staging::Mapped) {
    _buffer.host.create(host.size(), host.type());
    _target = _buffer.deviceView();
  } else {
    _target.create(host.size(), host.type());
  }
  return _target;
}

void Download::finish(const cuda::GpuMat& written, cv::Mat& host) {
  // host is the caller's array: it is filled, never replaced.
  CV_Assert(written.size() == host.size() && written.type() == host.type());
  if (_staging == Staging::None) {
    if (written.data != host.data) written.download(host);
    return;
  }
  // Written in place into the mapped buffer, unless the library put the image elsewhere.
  const bool in_place = _staging == Staging::Mapped && written.data != nullptr && written.data == _buffer.view.data &&
                        _buffer.viewed == _buffer.host.data;
  // Any image not written in place is first brought into the staging buffer and then copied into
  // host, so the caller's array keeps its own data pointer.
  if (!in_place) cuda::download(written, _buffer.host);
  _buffer.host.createMatHeader().copyTo(host);
}

}  // namespace lwpy
