/*
 * Implements GpuMat, a 2-D image header over device memory, together with hostView. create
 * allocates pitched rows (plain memory for a single row) and keeps them in _holder, a shared_ptr
 * whose deleter calls cuda::free; the external-data constructor leaves _holder empty and so never
 * frees. Transfers go through detail::copy2D on the given stream, and each overload without a
 * stream passes Stream::Null(). Masked copy, setTo and convertTo use OpenCV on a host view when
 * detail::useOpenCV() is true and the device kernels otherwise. After every change of shape, data
 * or step the continuity flag is recomputed.
 */
#include <utility>

#include <opencv2/core.hpp>

#include "cuda/backend.hpp"
#include "cuda/hazard.hpp"
#include "cuda/kernels.hpp"
#include "cuda/output_image.hpp"
#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {

namespace {

bool onHost() { return detail::useOpenCV(); }

// A single row always counts as continuous; otherwise step must equal the row's bytes. Example: 3
// columns of CV_8UC3 are 9 bytes, so a pitched step of 512 clears the flag.
void updateContinuity(GpuMat& m) {
  const bool cont = m.rows == 1 || m.step == m.cols * m.elemSize();
  m.flags = cont ? (m.flags | cv::Mat::CONTINUOUS_FLAG) : (m.flags & ~cv::Mat::CONTINUOUS_FLAG);
}

// The mask must be one-channel 8-bit and exactly the image's size, or cv::Exception is raised.
void checkMask(const GpuMat& img, const GpuMat& mask) {
  CV_Assert(mask.type() == CV_8UC1 && mask.size() == img.size());
}

}  // namespace

// ------------------------------------------------------------------------------------ GpuMat
GpuMat::GpuMat(int rows_, int cols_, int type_) { create(rows_, cols_, type_); }
GpuMat::GpuMat(cv::Size size, int type_) { create(size, type_); }
// create then setTo. For a zero-sized image setTo returns without launching anything.
GpuMat::GpuMat(int rows_, int cols_, int type_, cv::Scalar value) {
  create(rows_, cols_, type_);
  setTo(value);
}
GpuMat::GpuMat(cv::Size size, int type_, cv::Scalar value) : GpuMat(size.height, size.width, type_, value) {}
GpuMat::GpuMat(cv::InputArray host) { upload(host); }

// Wraps memory the caller owns. _holder stays empty, so release and destruction never free it, and
// the memory must outlive every header on it. AUTO_STEP means tightly packed rows.
GpuMat::GpuMat(int rows_, int cols_, int type_, void* data_, std::size_t step_)
    : flags(CV_MAT_TYPE(type_)), rows(rows_), cols(cols_), step(step_), data(static_cast<uchar*>(data_)),
      datastart(static_cast<uchar*>(data_)) {
  CV_Assert(rows_ >= 0 && cols_ >= 0);
  const std::size_t min_step = cols_ * elemSize();
  if (step == cv::Mat::AUTO_STEP) step = min_step;
  CV_Assert(step >= min_step);
  // dataend is the start of the last row plus one row's bytes. Example: 2 rows, 4 columns of
  // CV_8UC1, step 8 gives data+12.
  dataend = rows_ ? data + step * (rows_ - 1) + min_step : data;
  updateContinuity(*this);
}

// The view starts as a copy of m and keeps m's step, datastart and dataend; only data, rows and
// cols change. Example: ROI (2,1,3,2) on CV_8UC3 with step 64 moves data by 64 + 6 = 70 bytes.
GpuMat::GpuMat(const GpuMat& m, cv::Rect roi) : GpuMat(m) {
  CV_Assert(0 <= roi.x && 0 <= roi.width && roi.x + roi.width <= m.cols && 0 <= roi.y && 0 <= roi.height &&
            roi.y + roi.height <= m.rows);
  data += roi.y * step + roi.x * elemSize();
  rows = roi.height;
  cols = roi.width;
  // If either side is zero, both become 0 so the view is plainly empty.
  if (rows == 0 || cols == 0) {
    rows = cols = 0;
  }
  updateContinuity(*this);
}

// The source is left as an empty header with no holder.
GpuMat::GpuMat(GpuMat&& o) noexcept
    : flags(o.flags), rows(o.rows), cols(o.cols), step(o.step), data(o.data), datastart(o.datastart),
      dataend(o.dataend), _holder(std::move(o._holder)) {
  o.flags = o.rows = o.cols = 0;
  o.step = 0;
  o.data = o.datastart = nullptr;
  o.dataend = nullptr;
}

// The old contents move into tmp through the swaps. tmp's destruction then drops this header's
// former reference, and self-move is a no-op.
GpuMat& GpuMat::operator=(GpuMat&& o) noexcept {
  if (this != &o) {
    GpuMat tmp(std::move(o));
    std::swap(flags, tmp.flags);
    std::swap(rows, tmp.rows);
    std::swap(cols, tmp.cols);
    std::swap(step, tmp.step);
    std::swap(data, tmp.data);
    std::swap(datastart, tmp.datastart);
    std::swap(dataend, tmp.dataend);
    std::swap(_holder, tmp._holder);
  }
  return *this;
}

void GpuMat::create(int rows_, int cols_, int type_) {
  type_ = CV_MAT_TYPE(type_);
  CV_Assert(rows_ >= 0 && cols_ >= 0);
  // Same shape and type reuses what is there, including a non-owning view or external buffer,
  // which then stays non-owning.
  if (data && rows == rows_ && cols == cols_ && type() == type_) return;
  release();
  // Releasing first drops this header's reference; a zero size then leaves the header empty.
  if (rows_ == 0 || cols_ == 0) return;
  const std::size_t esz = CV_ELEM_SIZE(type_);
  const std::size_t width_bytes = esz * std::size_t(cols_);
  void* p = nullptr;
  std::size_t pitch = width_bytes;
  // A single row needs no pitch, so plain malloc is used and pitch stays width_bytes.
  if (rows_ == 1)
    LW_CUDA_CHECK(cuda::malloc(&p, width_bytes));
  else
    LW_CUDA_CHECK(cuda::mallocPitch(&p, &pitch, width_bytes, std::size_t(rows_)));
  _holder = std::shared_ptr<void>(p, [](void* q) { cuda::free(q); });
  // The label only feeds hazard messages; it is skipped when the checker is off, so the string is
  // never built.
  if (detail::hazard::enabled())
    detail::hazard::describe(p, "a " + cv::typeToString(type_) + " " + std::to_string(cols_) + "x" +
                                    std::to_string(rows_) + " image");
  flags = type_;
  rows = rows_;
  cols = cols_;
  step = pitch;
  data = datastart = static_cast<uchar*>(p);
  dataend = data + step * (rows - 1) + width_bytes;
  updateContinuity(*this);
}

void GpuMat::release() {
  _holder.reset();
  flags = rows = cols = 0;
  step = 0;
  data = datastart = nullptr;
  dataend = nullptr;
}

void GpuMat::upload(cv::InputArray host) { upload(host, Stream::Null()); }

// create reuses existing memory when the shape matches. Only cols*elemSize bytes per row are
// copied, so the host and device pitches may differ.
void GpuMat::upload(cv::InputArray host, Stream& stream) {
  const cv::Mat m = host.getMat();
  create(m.rows, m.cols, m.type());
  if (empty()) return;
  detail::copy2D(data, step, m.data, m.step, cols * elemSize(), rows, MemcpyHostToDevice, stream);
}

void GpuMat::download(cv::OutputArray host) const { download(host, Stream::Null()); }

void GpuMat::download(cv::OutputArray host, Stream& stream) const {
  // An empty image clears the host array rather than leaving its old contents.
  if (empty()) {
    host.release();
    return;
  }
  const GpuMat keep = *this;  // host may alias nothing of ours, but stay safe if it is reallocated
  host.create(rows, cols, type());
  cv::Mat m = host.getMat();
  detail::copy2D(m.data, m.step, keep.data, keep.step, cols * elemSize(), rows, MemcpyDeviceToHost, stream);
}

void GpuMat::copyTo(GpuMat& dst) const { copyTo(dst, Stream::Null()); }

void GpuMat::copyTo(GpuMat& dst, Stream& stream) const {
  if (empty()) {
    dst.release();
    return;
  }
  const GpuMat src = *this;  // keeps our memory alive if dst is this image and gets reallocated
  dst.create(src.rows, src.cols, src.type());
  // Equal pointers after create mean dst already is this memory (for example dst is *this), so
  // there is nothing to copy.
  if (dst.data == src.data) return;
  detail::copy2D(dst.data, dst.step, src.data, src.step, src.cols * src.elemSize(), src.rows, MemcpyDeviceToDevice,
                 stream);
}

void GpuMat::copyTo(GpuMat& dst, const GpuMat& mask) const { copyTo(dst, mask, Stream::Null()); }

void GpuMat::copyTo(GpuMat& dst, const GpuMat& mask, Stream& stream) const {
  // An empty mask means an unmasked copy.
  if (mask.empty()) return copyTo(dst, stream);
  checkMask(*this, mask);
  const GpuMat src = *this;
  dst.create(src.rows, src.cols, src.type());
  if (onHost()) {
    cv::Mat d = hostView(dst);
    hostView(src).copyTo(d, hostView(mask));
  } else {
    kernels::copyMasked(src, dst, mask, stream);
  }
}

GpuMat& GpuMat::setTo(cv::Scalar s) { return setTo(s, Stream::Null()); }

GpuMat& GpuMat::setTo(cv::Scalar s, Stream& stream) {
  if (empty()) return *this;
  if (onHost()) {
    hostView(*this).setTo(s);
  } else {
    kernels::setTo(*this, s, nullptr, stream);
  }
  return *this;
}

GpuMat& GpuMat::setTo(cv::Scalar s, const GpuMat& mask) { return setTo(s, mask, Stream::Null()); }

// An empty mask falls back to the unmasked form. An empty image returns before the mask is
// checked, so its mask is never validated.
GpuMat& GpuMat::setTo(cv::Scalar s, const GpuMat& mask, Stream& stream) {
  if (mask.empty()) return setTo(s, stream);
  if (empty()) return *this;
  checkMask(*this, mask);
  if (onHost()) {
    hostView(*this).setTo(s, hostView(mask));
  } else {
    kernels::setTo(*this, s, &mask, stream);
  }
  return *this;
}

void GpuMat::convertTo(GpuMat& dst, int rtype) const { convertTo(dst, rtype, 1.0, 0.0, Stream::Null()); }
void GpuMat::convertTo(GpuMat& dst, int rtype, Stream& stream) const { convertTo(dst, rtype, 1.0, 0.0, stream); }
void GpuMat::convertTo(GpuMat& dst, int rtype, double alpha, double beta) const {
  convertTo(dst, rtype, alpha, beta, Stream::Null());
}

void GpuMat::convertTo(GpuMat& dst, int rtype, double alpha, double beta, Stream& stream) const {
  if (empty()) {
    dst.release();
    return;
  }
  // A negative rtype keeps the source depth, and the channel count is always kept. Example:
  // CV_8UC3 with rtype CV_32F gives CV_32FC3.
  const int ddepth = rtype < 0 ? depth() : CV_MAT_DEPTH(rtype);
  const int dtype = CV_MAKETYPE(ddepth, channels());
  const GpuMat src = *this;
  // Same type with alpha 1 and beta 0 is a plain copy.
  if (dtype == src.type() && alpha == 1.0 && beta == 0.0) return src.copyTo(dst, stream);
  // Element-wise in place works when the element size stays; otherwise write elsewhere.
  const bool in_place_ok = dst.data == src.data && dst.size() == src.size() && dst.elemSize() == src.elemSize() &&
                           std::size_t(CV_ELEM_SIZE(dtype)) == src.elemSize();
  // src goes into OutputImage's list unless in-place writing is acceptable. out.get() is the image
  // written, and commit() follows the write.
  detail::OutputImage out(dst, src.size(), dtype, {in_place_ok ? nullptr : &src}, stream);
  if (onHost()) {
    cv::Mat d = hostView(out.get());
    hostView(src).convertTo(d, dtype, alpha, beta);
  } else {
    kernels::convert(src, out.get(), alpha, beta, stream);
  }
  out.commit();
}

// A deep copy into fresh memory; an empty image gives an empty one.
GpuMat GpuMat::clone() const {
  GpuMat m;
  copyTo(m);
  return m;
}

// Refused on the CUDA backend, since data is device memory. Otherwise it wraps the same memory and
// step without copying, and the cv::Mat does not own it, so it must not outlive the GpuMat's
// buffer.
cv::Mat hostView(const GpuMat& m) {
  if (activeBackend() == Backend::Cuda)
    CV_Error(cv::Error::StsError, "hostView: image memory is on the CUDA device");
  if (m.empty()) return cv::Mat();
  return cv::Mat(m.rows, m.cols, m.type(), m.data, m.step);
}

}  // namespace cuda
}  // namespace lumaweave
