// Small helpers shared by the blender tests.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "lumaweave/fast_blenders.hpp"

namespace lwtest {

// The death-test pattern of an aborting check: its expression text, matched literally.
inline std::string assertionText(const std::string& expr) {
  std::string out;
  for (char c : expr) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return "Assertion `" + out + "' failed";
}

// Runs f and returns the cv::Exception's err text (fails the test when nothing is thrown).
template <class F> std::string cvErrorOf(F&& f) {
  try {
    f();
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::StsAssert) << e.what();
    return e.err;
  }
  ADD_FAILURE() << "no cv::Exception";
  return std::string();
}

inline cv::Mat download(const lumaweave::cuda::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

}  // namespace lwtest
