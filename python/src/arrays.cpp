/*
 * Converts Python values to the library's image and size types and back. hostImage checks a frame
 * in a fixed order (array type, uint8 dtype, shape, non-empty, int range). It then points a
 * cv::Mat at the array's own bytes or at a packed copy, and returns the array alongside so the
 * bytes outlive the Mat. newImage and toArray go the other way, writing through a Mat header laid
 * over a freshly allocated array.
 */
#include "arrays.hpp"

#include <sstream>


namespace lwpy {

namespace {

// Channel counts other than 1, joined by " or ": {1, 3, 4} gives "3 or 4".
std::string channelsText(std::initializer_list<int> channels) {
  std::ostringstream s;
  bool first = true;
  for (int c : channels) {
    if (c == 1) continue;
    s << (first ? "" : " or ") << c;
    first = false;
  }
  return s.str();
}

// {3} gives "(H, W, 3)"; {1, 3, 4} gives "(H, W) or (H, W, 3 or 4)".
std::string expectedShape(std::initializer_list<int> channels) {
  const bool grey = std::find(channels.begin(), channels.end(), 1) != channels.end();
  std::string text = "(H, W, " + channelsText(channels) + ")";
  if (grey) text = "(H, W) or " + text;
  return text;
}

bool accepts(std::initializer_list<int> channels, int c) {
  return std::find(channels.begin(), channels.end(), c) != channels.end();
}

}  // namespace

std::string shapeText(const py::array& a) {
  std::ostringstream s;
  s << "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) s << (i ? ", " : "") << a.shape(i);
  if (a.ndim() == 1) s << ",";
  s << ")";
  return s.str();
}

HostImage hostImage(py::handle obj, const char* what, std::initializer_list<int> channels) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy.ndarray of uint8 with shape " +
                         expectedShape(channels) + ", got " + std::string(py::str(obj.get_type().attr("__name__"))));
  }
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (!a.dtype().is(py::dtype::of<uint8_t>())) {
    throw py::type_error(std::string(what) + " must be a numpy.ndarray of uint8, got dtype " +
                         std::string(py::str(a.dtype())));
  }
  // A 3-D array whose last axis is 1, such as (720, 1280, 1), is refused even when 1 is accepted.
  // Other ranks fail the test whatever cn is.
  const bool grey = a.ndim() == 2 && accepts(channels, 1);
  const int cn = grey ? 1 : (a.ndim() == 3 ? int(a.shape(2)) : 0);
  if (!(grey || (a.ndim() == 3 && cn != 1 && accepts(channels, cn)))) {
    throw py::value_error(std::string(what) + " must have shape " + expectedShape(channels) + ", got " +
                          shapeText(a));
  }
  const py::ssize_t rows = a.shape(0), cols = a.shape(1);
  if (rows == 0 || cols == 0) throw py::value_error(std::string(what) + " is empty: shape " + shapeText(a));
  if (rows > INT32_MAX || cols > INT32_MAX) throw py::value_error(std::string(what) + " is too large: " + shapeText(a));

  HostImage out;
  // A contiguous (720, 1280, 3) array has strides (3840, 3, 1) and is used in place. The crop a[:,
  // 100:200] keeps those strides with cols 100 and still passes, since 3840 >= 300. a[::-1] has a
  // negative row stride and is copied. For grey arrays strides(2) is never read.
  const bool packed = (grey || a.strides(2) == 1) && a.strides(1) == cn && a.strides(0) >= cols * cn;
  if (packed) {
    out.array = a;
  } else {
    // A flipped, transposed or column-strided view: one packed copy.
    out.array = py::array(a.dtype(), std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    out.array.attr("__setitem__")(py::ellipsis(), a);
    out.copied = true;
  }
  // The library only reads frames; a read-only array is fine (OpenCV's Mat has no const form).
  void* data = const_cast<void*>(out.array.data());
  // The Mat neither owns nor references the array; HostImage.array keeps the memory alive, so the
  // Mat must not outlive its HostImage.
  out.mat = cv::Mat(int(rows), int(cols), CV_8UC(cn), data, size_t(out.array.strides(0)));
  return out;
}

HostImage optionalMask(py::handle obj, const char* what) {
  if (obj.is_none()) return HostImage{};
  HostImage m = hostImage(obj, what, {1});
  return m;
}

py::array newImage(cv::Size size, int channels, cv::Mat& header) {
  std::vector<py::ssize_t> shape{size.height, size.width};
  // One channel gives a 2-D (H, W) array, as cv2 uses for grey images.
  if (channels > 1) shape.push_back(channels);
  py::array_t<uint8_t> a(shape);
  header = cv::Mat(size, CV_8UC(channels), a.mutable_data());
  return std::move(a);
}

py::array toArray(const cv::Mat& mat) {
  CV_Assert(mat.depth() == CV_8U);
  cv::Mat header;
  py::array a = newImage(mat.size(), mat.channels(), header);
  // copyTo writes into the header in place because it already has the source's size and type, so
  // the array receives the pixels.
  mat.copyTo(header);
  return a;
}

cv::Size toSize(py::handle obj, const char* what) {
  try {
    auto seq = obj.cast<py::sequence>();
    // A str of length 2 is a sequence too, so it is rejected explicitly. Every cast failure here
    // becomes the TypeError below.
    if (py::len(seq) != 2 || py::isinstance<py::str>(obj)) throw py::cast_error();
    return cv::Size(seq[0].cast<int>(), seq[1].cast<int>());
  } catch (const py::cast_error&) {
    throw py::type_error(std::string(what) + " must be a (width, height) pair of ints, got " +
                         std::string(py::repr(obj)));
  }
}

py::tuple fromSize(cv::Size size) { return py::make_tuple(size.width, size.height); }
py::tuple fromRect(cv::Rect rect) { return py::make_tuple(rect.x, rect.y, rect.width, rect.height); }

}  // namespace lwpy
