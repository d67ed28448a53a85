// Debug views and dumps of window images and raw device arrays.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "logging/log.hpp"
#include "lumaweave/gpu_seam_finder.hpp"

namespace lumaweave {

namespace {

// Wall-clock milliseconds since the epoch, used to stamp imagesc's log lines.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// imagesc calls imshow only when one of these variables is set, and otherwise logs a warning.
bool haveDisplay() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

}  // namespace

// Writes the raw values, without imagesc's range stretch, to filename plus ".png" with compression
// level 0.
void saveImagesc(const GpuMat& gpumat, std::string filename) {
  cv::Mat host;
  gpumat.download(host);
  const std::vector<int> params = {cv::IMWRITE_PNG_COMPRESSION, 0};
  cv::imwrite(filename + ".png", host, params);
}

// Views the device ints as a rows x cols matrix, then saves it as above.
void saveImagesc(int* arr, std::string filename, int rows, int cols) {
  GpuMat tmp;
  getAsGpuMat(arr, tmp, rows, cols);
  saveImagesc(tmp, filename);
}

void imagesc(const GpuMat& gpumat, std::string str) {
  cv::Mat host;
  gpumat.download(host);
  double mn = 0, mx = 0;
  // reshape(1) folds the channels together, so min and max are taken over every channel.
  cv::minMaxLoc(host.reshape(1), &mn, &mx);
  // A constant image has no range to stretch; it shows as 0 instead of dividing by zero.
  const double alpha = mx > mn ? 1.0 / (mx - mn) : 1.0;
  // Maps mn to 0 and mx to 1: for mn = 10 and mx = 20, alpha = 0.1 and beta = -1.
  const double beta = -mn * alpha;
  LW_OUT << nowMs() << ": " << str << ": min = " << mn << ", max = " << mx << std::endl;
  host.convertTo(host, CV_32F, alpha, beta);
  cv::minMaxLoc(host.reshape(1), &mn, &mx);
  LW_OUT << nowMs() << ": " << "after conversion - " << str << ": min = " << mn << ", max = " << mx << std::endl;
  LW_OUT << nowMs() << ": " << "rows = " << gpumat.rows << ", cols = " << gpumat.cols << std::endl;
  if (haveDisplay())
    cv::imshow(str, host);
  else
    LOGW << "imagesc: no display to show " << str << " on";
}

void imagesc(int* arr, std::string str, int rows, int cols) {
  GpuMat tmp;
  getAsGpuMat(arr, tmp, rows, cols);
  imagesc(tmp, str);
}

// File layout: one int32 count n = rows * cols, then n int32 values, in host byte order.
void arrayToFile(int* gpuArr, int rows, int cols, std::string filename) {
  if (rows < 0 || cols < 0) throw std::invalid_argument("arrayToFile expects a non-negative size.");
  const int32_t n = rows * cols;
  std::vector<int32_t> values(std::size_t(n), 0);
  // An empty array skips the device copy, so its file holds only the count 0.
  if (n > 0) LW_GPU_ASSERT(cuda::memcpy(values.data(), gpuArr, sizeof(int32_t) * std::size_t(n), cuda::MemcpyDeviceToHost));
  std::ofstream out(filename, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("arrayToFile cannot open " + filename + " for writing.");
  out.write(reinterpret_cast<const char*>(&n), sizeof n);
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(sizeof(int32_t) * values.size()));
  out.close();
  // Checked after close, so a failed final flush is reported too.
  if (!out) throw std::runtime_error("arrayToFile could not write " + filename + ".");
}

// A negative expected skips the count check; gpuArr must have room for the n values read.
void fileToArray(std::string filename, int* gpuArr, int expected) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) throw std::runtime_error("fileToArray cannot open " + filename + ".");
  int32_t n = 0;
  if (!in.read(reinterpret_cast<char*>(&n), sizeof n)) throw std::runtime_error("fileToArray: " + filename + " has no element count.");
  if (n < 0) throw std::runtime_error("fileToArray: " + filename + " has a negative element count.");
  if (expected >= 0 && n != expected)
    throw std::invalid_argument("fileToArray: " + filename + " holds " + std::to_string(n) + " values, expected " +
                                std::to_string(expected) + ".");
  // The file must hold exactly the n values it announces.
  in.seekg(0, std::ios::end);
  const std::streamoff bytes = in.tellg();
  // The size must be a count plus n values: n = 6 needs 4 * 7 = 28 bytes.
  if (bytes != std::streamoff(sizeof(int32_t)) * (std::streamoff(n) + 1))
    throw std::runtime_error("fileToArray: " + filename + " does not hold the " + std::to_string(n) +
                             " values its count announces.");
  // Back to just after the count, where the values begin.
  in.seekg(std::streamoff(sizeof n), std::ios::beg);
  std::vector<int32_t> values(std::size_t(n), 0);
  if (n > 0 && !in.read(reinterpret_cast<char*>(values.data()), std::streamsize(sizeof(int32_t) * values.size())))
    throw std::runtime_error("fileToArray could not read " + filename + ".");
  if (n > 0) LW_GPU_ASSERT(cuda::memcpy(gpuArr, values.data(), sizeof(int32_t) * values.size(), cuda::MemcpyHostToDevice));
}

}  // namespace lumaweave
