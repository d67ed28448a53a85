/*
 * Implements HostMem, a host image buffer. With CUDA built in and the CUDA backend active its
 * memory comes from cudaHostAlloc; otherwise it is 64-byte-aligned memory from std::aligned_alloc,
 * and a shared_ptr holder frees it the matching way. Rows are tightly packed. createMatHeader and
 * createGpuMatHeader wrap the same memory without copying, and the free upload and download
 * functions copy between it and a GpuMat on a stream.
 */
#include "lumaweave/cuda/host_mem.hpp"

#include <cstdlib>

#include "cuda/backend.hpp"

namespace lumaweave {
namespace cuda {

namespace {

constexpr std::size_t kAlign = 64;

#ifdef LUMAWEAVE_WITH_CUDA
bool onDevice() { return activeBackend() == Backend::Cuda; }
#endif

std::shared_ptr<void> allocate(std::size_t bytes, HostMem::AllocType type) {
  void* p = nullptr;
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    LW_CUDA_CHECK(cudart::hostAlloc(&p, bytes, type == HostMem::SHARED, type == HostMem::WRITE_COMBINED));
    return std::shared_ptr<void>(p, [](void* q) { cudart::freeHost(q); });
  }
#endif
  (void)type;
  // aligned_alloc requires a size that is a multiple of the alignment, so bytes are rounded up.
  // Example: 100 bytes becomes 128.
  p = std::aligned_alloc(kAlign, (bytes + kAlign - 1) / kAlign * kAlign);
  // An allocation failure goes through the same error path as the CUDA calls.
  if (!p) LW_CUDA_CHECK(ErrorMemoryAllocation);
  return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}

}  // namespace

// _alloc_type must be set before create, because allocate reads it.
HostMem::HostMem(int rows_, int cols_, int type_, AllocType alloc_type) : _alloc_type(alloc_type) {
  create(rows_, cols_, type_);
}
HostMem::HostMem(cv::Size size, int type_, AllocType alloc_type) : HostMem(size.height, size.width, type_, alloc_type) {}
// Copies the pixels into new packed memory, even when arr's rows are strided.
HostMem::HostMem(cv::InputArray arr, AllocType alloc_type) : _alloc_type(alloc_type) {
  const cv::Mat m = arr.getMat();
  create(m.rows, m.cols, m.type());
  cv::Mat header = createMatHeader();
  m.copyTo(header);
}

void HostMem::create(int rows_, int cols_, int type_) {
  type_ = CV_MAT_TYPE(type_);
  CV_Assert(rows_ >= 0 && cols_ >= 0);
  // Same shape and type keeps the existing memory; otherwise this header's reference is dropped
  // first.
  if (data && rows == rows_ && cols == cols_ && type() == type_) return;
  release();
  if (rows_ == 0 || cols_ == 0) return;
  // Rows are packed without padding, so step is exactly the row's bytes.
  const std::size_t row_bytes = std::size_t(cols_) * CV_ELEM_SIZE(type_);
  _holder = allocate(row_bytes * rows_, _alloc_type);
  flags = type_;
  rows = rows_;
  cols = cols_;
  step = row_bytes;
  data = static_cast<uchar*>(_holder.get());
}

void HostMem::release() {
  _holder.reset();
  flags = rows = cols = 0;
  step = 0;
  data = nullptr;
}

// New memory of the same allocation type, holding a copy of the pixels.
HostMem HostMem::clone() const {
  HostMem m(_alloc_type);
  m.create(rows, cols, type());
  if (!empty()) {
    cv::Mat dst = m.createMatHeader();
    createMatHeader().copyTo(dst);
  }
  return m;
}

cv::Mat HostMem::createMatHeader() const {
  if (empty()) return cv::Mat();
  return cv::Mat(rows, cols, type(), data, step);
}

bool HostMem::canMapHostMemory() {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) return cudart::canMapHostMemory();
#endif
  return true;  // host RAM is the "device" memory here
}

// On CUDA it is true only for an integrated device that can map host memory. Host-backend buffers
// already are the device memory.
bool HostMem::sharesMemoryWithDevice() {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) return cudart::canMapHostMemory() && cudart::isIntegrated();
#endif
  return true;
}

// Only SHARED memory can be viewed. On CUDA the runtime gives the mapped buffer's device address.
// The GpuMat is built with the non-owning constructor, so this HostMem must outlive it.
GpuMat HostMem::createGpuMatHeader() const {
  CV_Assert(_alloc_type == SHARED);
  if (empty()) return GpuMat();
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    if (!cudart::canMapHostMemory())
      CV_Error(cv::Error::GpuNotSupported, "HostMem: this device cannot map host memory");
    void* device_ptr = nullptr;
    LW_CUDA_CHECK(cudart::hostGetDevicePointer(&device_ptr, data));
    return GpuMat(rows, cols, type(), device_ptr, step);
  }
#endif
  return GpuMat(rows, cols, type(), data, step);
}

// dst is reallocated only if its shape or type differ. An empty source releases dst.
void upload(const HostMem& src, GpuMat& dst, Stream& stream) {
  if (src.empty()) {
    dst.release();
    return;
  }
  dst.create(src.rows, src.cols, src.type());
  detail::copy2D(dst.data, dst.step, src.data, src.step, src.cols * src.elemSize(), src.rows, MemcpyHostToDevice,
                 stream);
}

void download(const GpuMat& src, HostMem& dst, Stream& stream) {
  if (src.empty()) {
    dst.release();
    return;
  }
  dst.create(src.rows, src.cols, src.type());
  detail::copy2D(dst.data, dst.step, src.data, src.step, src.cols * src.elemSize(), src.rows, MemcpyDeviceToHost,
                 stream);
}

}  // namespace cuda
}  // namespace lumaweave
