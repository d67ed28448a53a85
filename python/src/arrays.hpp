// NumPy arrays to and from cv::Mat and device images.
//
// The rule for frames handed to the library: a uint8 array of shape (H, W, C) whose pixels are
// packed within each row (channel step 1, column step C, a positive row step of at least W * C
// bytes) is used in place, without a copy, C-contiguous or a row-strided view such as a crop.
// Any other layout (a flipped, transposed or column-strided view) is copied once into a packed
// array first. How a frame then reaches the device is transfers.hpp's concern.
#pragma once

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

namespace lwpy {

namespace py = pybind11;

// A host image over a NumPy array's memory, with the array kept alive alongside.
struct HostImage {
  py::array array;  // the array the Mat points into (the caller's, or a packed copy)
  cv::Mat mat;
  bool copied = false;
};

// Checks obj and wraps it. channels: the channel counts accepted (1 means a 2-D grey array is
// accepted too); what: the name used in error messages ("frame0"). Raises TypeError for a
// non-array or a dtype other than uint8, ValueError for a wrong shape or an empty image.
HostImage hostImage(py::handle obj, const char* what, std::initializer_list<int> channels);

// An empty cv::Mat for None, else hostImage(obj, what, {1}) (masks).
HostImage optionalMask(py::handle obj, const char* what);

// A fresh C-contiguous uint8 array of the Mat's shape, filled from it.
py::array toArray(const cv::Mat& mat);

// A new uninitialised uint8 array (H, W, C) and a Mat header over it.
py::array newImage(cv::Size size, int channels, cv::Mat& header);

// "(720, 1280, 3)" for error messages.
std::string shapeText(const py::array& a);

// The (width, height) tuple convention of cv2 for sizes.
cv::Size toSize(py::handle obj, const char* what);
py::tuple fromSize(cv::Size size);
py::tuple fromRect(cv::Rect rect);

}  // namespace lwpy
