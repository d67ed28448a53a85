// resize, copyMakeBorder, pyrDown and pyrUp against OpenCV's CPU functions, on both backends:
// exact on the host backend (it calls them); on the emulated backend the kernels match integer
// images exactly and float images within float rounding (OpenCV's vectorised float loops sum in
// another order than its scalar ones, so no single order matches all of its columns).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "lumaweave/cuda.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;
using lwtest::maxAbsDiff;

namespace {

// Device images are compared on the host, so each result is downloaded into a fresh cv::Mat before
// maxAbsDiff.
cv::Mat download(const lc::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// The scene photo in the given type; 16S and 32S span negative values, 32F lies in [0, 1].
cv::Mat sceneOf(cv::Size size, int type) {
  // The scene is converted only for 1 and 4 channels, so a 3-channel type keeps the photo's colour
  // layout. For 8-bit values 0..255 the scaling gives 16S in [-16000, 16385], which fits the short
  // range, 32S in [-1000000, 1295000], and 32F in [0, 1].
  cv::Mat img = lwtest::sceneImage(size);
  const int cn = CV_MAT_CN(type);
  if (cn == 1) cv::cvtColor(img, img, cv::COLOR_BGR2GRAY);
  if (cn == 4) cv::cvtColor(img, img, cv::COLOR_BGR2BGRA);
  switch (CV_MAT_DEPTH(type)) {
    case CV_16S: img.convertTo(img, CV_16S, 127, -16000); break;
    case CV_32S: img.convertTo(img, CV_32S, 9000, -1000000); break;
    case CV_32F: img.convertTo(img, CV_32F, 1.0 / 255); break;
    default: break;
  }
  return img;
}

// An image that is a ROI (offset, pitched rows) of a larger device image.
lc::GpuMat roiOnDevice(const cv::Mat& host, lc::GpuMat& parent) {
  // The parent is 9 columns and 5 rows larger, with a defined fill of 77. The copy at (4, 3)
  // leaves 4 columns left, 5 right, 3 rows above and 2 below, so the ROI's row pitch exceeds its
  // width.
  cv::Mat big(host.rows + 5, host.cols + 9, host.type(), cv::Scalar::all(77));
  host.copyTo(big(cv::Rect(4, 3, host.cols, host.rows)));
  parent.upload(big);
  // The parent is the caller's object, so its device allocation stays in the test's hands while
  // the returned header points into it.
  return parent(cv::Rect(4, 3, host.cols, host.rows));
}

// On the host backend OpenCV's own functions produce the result, so every comparison there uses a
// tolerance of 0.
bool hostBackend() { return lc::activeBackend() == lc::Backend::Host; }

// Kernel tolerance: exact for integer images; a few float roundings for 32F images in [0, 1]
// (pyrDown's vectorised float loops add in another order than its scalar ones).
double kernelTolerance(int type) { return CV_MAT_DEPTH(type) == CV_32F ? 1e-6 : 0.0; }

// Selects which pair of OpenCV and library calls a case runs in the parameterised test.
enum class Op { Resize, Border, PyrDown, PyrUp };

// One table row; the fields an op does not read stay default. The name doubles as the gtest test
// name, so it must be unique and use only letters, digits and underscores.
struct WarpCase {
  std::string name;
  Op op;
  int type;
  cv::Size src_size;
  int mode;                // interpolation or border type
  cv::Size dsize;          // resize
  double fx, fy;           // resize
  cv::Vec4i border;        // top, bottom, left, right
  cv::Scalar value;        // constant border
};

// gtest picks up this overload through argument-dependent lookup and prints the case name in
// failure messages instead of raw bytes.
void PrintTo(const WarpCase& c, std::ostream* os) { *os << c.name; }

// Every resize case starts from a 157 x 103 source; an empty dsize makes the output size come from
// fx and fy.
WarpCase resizeCase(std::string name, int type, int interpolation, cv::Size dsize, double fx = 0, double fy = 0) {
  return WarpCase{name, Op::Resize, type, cv::Size(157, 103), interpolation, dsize, fx, fy, cv::Vec4i(), cv::Scalar()};
}
// value only matters for BORDER_CONSTANT; the Constant8UC3 case gives 300 and -4 so 8-bit
// saturation of the border value is also compared.
WarpCase borderCase(std::string name, int type, cv::Size src, int border_type, cv::Vec4i border,
                    cv::Scalar value = cv::Scalar()) {
  return WarpCase{name, Op::Border, type, src, border_type, cv::Size(), 0, 0, border, value};
}
// mode, dsize and border are unused by the pyramid ops; the default source is the same odd 157 x
// 103 size as for resize.
WarpCase pyrCase(std::string name, Op op, int type, cv::Size src = cv::Size(157, 103)) {
  return WarpCase{name, op, type, src, 0, cv::Size(), 0, 0, cv::Vec4i(), cv::Scalar()};
}

class WarpingOps : public testing::TestWithParam<WarpCase> {};

// The host result comes from the continuous src, the device result from the pitched ROI of the
// same pixels, so the kernels must honour the row step.
TEST_P(WarpingOps, MatchOpenCVOnAPitchedRoi) {
  const WarpCase c = GetParam();
  const cv::Mat src = sceneOf(c.src_size, c.type);
  lc::GpuMat parent;
  const lc::GpuMat roi = roiOnDevice(src, parent);
  // A one-row image is continuous whatever its step, so only multi-row ROIs are required to be
  // non-continuous; this proves the pitch is really exercised.
  ASSERT_TRUE(roi.rows == 1 || !roi.isContinuous());

  cv::Mat expected;
  lc::GpuMat out;
  switch (c.op) {
    case Op::Resize:
      cv::resize(src, expected, c.dsize, c.fx, c.fy, c.mode);
      // Both calls receive identical dsize, fx, fy and interpolation, so any difference in derived
      // size shows up at the size assertion.
      lc::resize(roi, out, c.dsize, c.fx, c.fy, c.mode);
      break;
    case Op::Border:
      // border holds top, bottom, left, right, the same order copyMakeBorder takes.
      cv::copyMakeBorder(src, expected, c.border[0], c.border[1], c.border[2], c.border[3], c.mode, c.value);
      lc::copyMakeBorder(roi, out, c.border[0], c.border[1], c.border[2], c.border[3], c.mode, c.value);
      break;
    case Op::PyrDown:
      cv::pyrDown(src, expected);
      lc::pyrDown(roi, out);
      break;
    case Op::PyrUp:
      cv::pyrUp(src, expected);
      lc::pyrUp(roi, out);
      break;
  }
  // Size and type are asserted first so maxAbsDiff is never run on mismatched shapes.
  ASSERT_EQ(out.size(), expected.size());
  ASSERT_EQ(out.type(), c.type);
  EXPECT_LE(maxAbsDiff(download(out), expected), hostBackend() ? 0.0 : kernelTolerance(c.type));
}

std::vector<WarpCase> cases() {
  // An empty size tells resize to derive the output size from the factors.
  const cv::Size none;
  return {
      // resize: SURF's detection sizes and the seam finder's low-resolution images come from here.
      resizeCase("Linear8UC1Down", CV_8UC1, cv::INTER_LINEAR, cv::Size(97, 61)),
      resizeCase("Linear8UC3Up", CV_8UC3, cv::INTER_LINEAR, none, 1.7, 1.3),
      resizeCase("Linear8UC4DownUp", CV_8UC4, cv::INTER_LINEAR, cv::Size(60, 140)),
      resizeCase("Linear8UC3Half", CV_8UC3, cv::INTER_LINEAR, none, 0.5, 0.5),  // a 2x2 average in OpenCV
      resizeCase("Linear16SC3Down", CV_16SC3, cv::INTER_LINEAR, cv::Size(101, 47)),
      resizeCase("Linear16SC1Up", CV_16SC1, cv::INTER_LINEAR, none, 2.3, 1.9),
      resizeCase("Linear32FC3Down", CV_32FC3, cv::INTER_LINEAR, cv::Size(83, 59)),
      resizeCase("Linear32FC1Up", CV_32FC1, cv::INTER_LINEAR, none, 1.45, 3.1),
      resizeCase("Nearest8UC3Down", CV_8UC3, cv::INTER_NEAREST, cv::Size(71, 43)),
      resizeCase("Nearest8UC1Up", CV_8UC1, cv::INTER_NEAREST, none, 2.6, 1.5),
      resizeCase("Nearest16SC4", CV_16SC4, cv::INTER_NEAREST, cv::Size(200, 50)),
      resizeCase("Nearest32FC4", CV_32FC4, cv::INTER_NEAREST, none, 0.61, 0.77),
      resizeCase("Area8UC3Down", CV_8UC3, cv::INTER_AREA, cv::Size(59, 38)),
      resizeCase("Area8UC1Down", CV_8UC1, cv::INTER_AREA, none, 0.37, 0.29),
      resizeCase("Area8UC1Quarter", CV_8UC1, cv::INTER_AREA, none, 0.25, 0.25),  // 4x4 blocks, cut at the bottom
      resizeCase("Area8UC4Half", CV_8UC4, cv::INTER_AREA, none, 0.5, 0.5),      // odd width: a cut column
      resizeCase("Area8UC3Up", CV_8UC3, cv::INTER_AREA, none, 1.8, 1.6),        // interpolates when enlarging
      resizeCase("Area8UC1UpDown", CV_8UC1, cv::INTER_AREA, cv::Size(300, 40)),
      resizeCase("Area16SC3Half", CV_16SC3, cv::INTER_AREA, none, 0.5, 0.5),
      resizeCase("Area16SC1Down", CV_16SC1, cv::INTER_AREA, cv::Size(50, 33)),
      resizeCase("Area16SC4Third", CV_16SC4, cv::INTER_AREA, none, 1.0 / 3, 1.0 / 3),
      resizeCase("Area32FC3Half", CV_32FC3, cv::INTER_AREA, none, 0.5, 0.5),
      resizeCase("Area32FC1Down", CV_32FC1, cv::INTER_AREA, cv::Size(40, 30)),
      resizeCase("Area32FC4Up", CV_32FC4, cv::INTER_AREA, none, 1.3, 2.2),
      // copyMakeBorder: borders wider than the image reflect or repeat as OpenCV's do.
      borderCase("Constant8UC3", CV_8UC3, cv::Size(45, 31), cv::BORDER_CONSTANT, cv::Vec4i(5, 7, 9, 11),
                 cv::Scalar(10, 300, -4)),
      borderCase("Reflect8UC1Wide", CV_8UC1, cv::Size(7, 5), cv::BORDER_REFLECT_101, cv::Vec4i(12, 21, 30, 17)),
      borderCase("Replicate8UC4Wide", CV_8UC4, cv::Size(6, 4), cv::BORDER_REPLICATE, cv::Vec4i(9, 3, 0, 14)),
      borderCase("Reflect16SC3", CV_16SC3, cv::Size(33, 19), cv::BORDER_REFLECT_101, cv::Vec4i(2, 2, 40, 3)),
      borderCase("Replicate16SC1", CV_16SC1, cv::Size(33, 19), cv::BORDER_REPLICATE, cv::Vec4i(4, 6, 8, 10)),
      borderCase("Reflect32SC1", CV_32SC1, cv::Size(9, 8), cv::BORDER_REFLECT_101, cv::Vec4i(20, 1, 1, 20)),
      borderCase("Constant32SC4", CV_32SC4, cv::Size(9, 8), cv::BORDER_CONSTANT, cv::Vec4i(3, 3, 3, 3),
                 cv::Scalar(-7, 1e6, 3.4, 2)),
      borderCase("Constant32FC4", CV_32FC4, cv::Size(21, 13), cv::BORDER_CONSTANT, cv::Vec4i(1, 8, 2, 6),
                 cv::Scalar(0.5, -1, 2.25, 3)),
      borderCase("Reflect32FC3", CV_32FC3, cv::Size(21, 13), cv::BORDER_REFLECT_101, cv::Vec4i(16, 16, 32, 32)),
      borderCase("Reflect8UC1OnePixel", CV_8UC1, cv::Size(1, 1), cv::BORDER_REFLECT_101, cv::Vec4i(2, 3, 4, 5)),
      borderCase("Reflect16SC1OneColumn", CV_16SC1, cv::Size(1, 9), cv::BORDER_REFLECT_101, cv::Vec4i(2, 3, 4, 5)),
      // pyramids: the blender's 16SC3 / 32FC3 Laplacian levels, odd sizes and the smallest images.
      pyrCase("Down8UC1", Op::PyrDown, CV_8UC1),
      pyrCase("Down8UC3", Op::PyrDown, CV_8UC3),
      pyrCase("Down8UC4", Op::PyrDown, CV_8UC4, cv::Size(70, 35)),
      pyrCase("Down16SC3", Op::PyrDown, CV_16SC3),
      pyrCase("Down16SC1", Op::PyrDown, CV_16SC1, cv::Size(66, 9)),
      pyrCase("Down16SC4", Op::PyrDown, CV_16SC4, cv::Size(5, 70)),
      pyrCase("Down32FC3", Op::PyrDown, CV_32FC3),
      pyrCase("Down32FC1", Op::PyrDown, CV_32FC1, cv::Size(3, 2)),
      pyrCase("Down8UC3OnePixel", Op::PyrDown, CV_8UC3, cv::Size(1, 1)),
      pyrCase("Down16SC3TwoByThree", Op::PyrDown, CV_16SC3, cv::Size(2, 3)),
      pyrCase("Up8UC1", Op::PyrUp, CV_8UC1),
      pyrCase("Up8UC3", Op::PyrUp, CV_8UC3, cv::Size(79, 51)),
      pyrCase("Up16SC3", Op::PyrUp, CV_16SC3),
      pyrCase("Up16SC4", Op::PyrUp, CV_16SC4, cv::Size(17, 40)),
      pyrCase("Up32FC3", Op::PyrUp, CV_32FC3, cv::Size(79, 51)),
      pyrCase("Up32FC4", Op::PyrUp, CV_32FC4, cv::Size(2, 3)),
      pyrCase("Up8UC4OnePixel", Op::PyrUp, CV_8UC4, cv::Size(1, 1)),
      pyrCase("Up16SC1OneRow", Op::PyrUp, CV_16SC1, cv::Size(13, 1)),
  };
}

// The name generator uses each case's name, so filters and reports show names such as
// Warping/WarpingOps.Linear8UC1Down.
INSTANTIATE_TEST_SUITE_P(Warping, WarpingOps, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<WarpCase>& info) { return info.param.name; });

TEST(WarpingArgs, BadArgumentsThrow) {
  const lc::GpuMat img(cv::Size(16, 12), CV_8UC3, cv::Scalar::all(1));
  const lc::GpuMat empty;
  const lc::GpuMat two_channels(cv::Size(16, 12), CV_8UC2, cv::Scalar::all(1));
  const lc::GpuMat unsigned16(cv::Size(16, 12), CV_16UC1, cv::Scalar::all(1));
  const lc::GpuMat doubles(cv::Size(16, 12), CV_64FC1, cv::Scalar::all(1));
  const lc::GpuMat ints(cv::Size(16, 12), CV_32SC1, cv::Scalar::all(1));
  lc::GpuMat out;

  // An empty image, 16U, 2 channels and cubic or Lanczos interpolation are refused by resize; 32S
  // is accepted only by copyMakeBorder.
  EXPECT_THROW(lc::resize(empty, out, cv::Size(8, 6)), cv::Exception);
  EXPECT_THROW(lc::resize(unsigned16, out, cv::Size(8, 6)), cv::Exception);
  EXPECT_THROW(lc::resize(ints, out, cv::Size(8, 6)), cv::Exception);  // borders only
  EXPECT_THROW(lc::resize(two_channels, out, cv::Size(8, 6)), cv::Exception);
  EXPECT_THROW(lc::resize(img, out, cv::Size(8, 6), 0, 0, cv::INTER_CUBIC), cv::Exception);
  EXPECT_THROW(lc::resize(img, out, cv::Size(8, 6), 0, 0, cv::INTER_LANCZOS4), cv::Exception);
  EXPECT_THROW(lc::resize(img, out, cv::Size()), cv::Exception);                  // no size, no factors
  EXPECT_THROW(lc::resize(img, out, cv::Size(), -0.5, 0.5), cv::Exception);
  // 16 x 0.01 = 0.16 and 12 x 0.01 = 0.12 both round to 0, giving an empty output.
  EXPECT_THROW(lc::resize(img, out, cv::Size(), 0.01, 0.01), cv::Exception);      // rounds to nothing
  // A negative dsize is refused even though the factors alone would give a valid size.
  EXPECT_THROW(lc::resize(img, out, cv::Size(-8, 6), 0.5, 0.5), cv::Exception);

  EXPECT_THROW(lc::copyMakeBorder(empty, out, 1, 1, 1, 1, cv::BORDER_CONSTANT), cv::Exception);
  // Only BORDER_CONSTANT, BORDER_REPLICATE and BORDER_REFLECT_101 pass; BORDER_ISOLATED is refused
  // even as a flag on an accepted mode.
  EXPECT_THROW(lc::copyMakeBorder(img, out, -1, 1, 1, 1, cv::BORDER_CONSTANT), cv::Exception);
  EXPECT_THROW(lc::copyMakeBorder(img, out, 1, 1, 1, -2, cv::BORDER_REPLICATE), cv::Exception);
  EXPECT_THROW(lc::copyMakeBorder(img, out, 1, 1, 1, 1, cv::BORDER_REFLECT), cv::Exception);
  EXPECT_THROW(lc::copyMakeBorder(img, out, 1, 1, 1, 1, cv::BORDER_WRAP), cv::Exception);
  EXPECT_THROW(lc::copyMakeBorder(img, out, 1, 1, 1, 1, cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED), cv::Exception);
  EXPECT_THROW(lc::copyMakeBorder(doubles, out, 1, 1, 1, 1, cv::BORDER_CONSTANT), cv::Exception);
  EXPECT_THROW(lc::copyMakeBorder(two_channels, out, 1, 1, 1, 1, cv::BORDER_CONSTANT), cv::Exception);

  // Both functions have the same signature, so the list deduces one pointer type; default
  // arguments do not carry through a function pointer, so the stream is passed explicitly.
  for (auto pyr : {&lc::pyrDown, &lc::pyrUp}) {
    EXPECT_THROW(pyr(empty, out, lc::Stream::Null()), cv::Exception);
    EXPECT_THROW(pyr(unsigned16, out, lc::Stream::Null()), cv::Exception);
    EXPECT_THROW(pyr(ints, out, lc::Stream::Null()), cv::Exception);
    EXPECT_THROW(pyr(two_channels, out, lc::Stream::Null()), cv::Exception);
  }
  // out is only ever passed to refused calls, so an empty out shows every check runs before the
  // output is allocated.
  EXPECT_TRUE(out.empty());  // nothing was written by a refused call
}

TEST(WarpingInPlace, OutputOverItsOwnInputGivesTheRightResult) {
  const cv::Mat src = sceneOf(cv::Size(131, 87), CV_16SC3);
  // 16SC3 is an integer type, so the tolerance is 0 on either backend.
  const double tol = hostBackend() ? 0.0 : kernelTolerance(CV_16SC3);
  cv::Mat expected;

  lc::GpuMat a(src);
  // Source and destination are one object and the size changes, so the op must read all of its
  // input before the output replaces it.
  lc::pyrDown(a, a);
  cv::pyrDown(src, expected);
  EXPECT_LE(maxAbsDiff(download(a), expected), tol);

  // Each op left a with another size and other contents, so the source is uploaded again before
  // the next op.
  a.upload(src);
  lc::pyrUp(a, a);
  cv::pyrUp(src, expected);
  EXPECT_LE(maxAbsDiff(download(a), expected), tol);

  a.upload(src);
  lc::resize(a, a, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
  cv::resize(src, expected, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
  EXPECT_LE(maxAbsDiff(download(a), expected), tol);

  a.upload(src);
  lc::resize(a, a, cv::Size(200, 100), 0, 0, cv::INTER_LINEAR);
  cv::resize(src, expected, cv::Size(200, 100), 0, 0, cv::INTER_LINEAR);
  EXPECT_LE(maxAbsDiff(download(a), expected), tol);

  a.upload(src);
  lc::copyMakeBorder(a, a, 3, 4, 5, 6, cv::BORDER_REFLECT_101);
  cv::copyMakeBorder(src, expected, 3, 4, 5, 6, cv::BORDER_REFLECT_101);
  EXPECT_LE(maxAbsDiff(download(a), expected), tol);

  // dst a ROI-sized header over its own input's memory (same size): still the original's result.
  a.upload(src);
  lc::GpuMat alias = a;
  // With the default linear interpolation, resizing to the same size reproduces the input exactly,
  // so src itself is the expected result.
  lc::resize(alias, alias, src.size());
  EXPECT_LE(maxAbsDiff(download(alias), src), 0.0);
  // view is a 66 x 44 window into a, while pyrUp of 131 x 87 needs 262 x 174.
  lc::GpuMat view = a(cv::Rect(0, 0, 66, 44));
  lc::pyrUp(a, view);  // dst has the wrong size: reallocated, a untouched
  cv::pyrUp(src, expected);
  EXPECT_LE(maxAbsDiff(download(view), expected), tol);
  // Reallocating view must not touch a's pixels, so a still equals src exactly.
  EXPECT_LE(maxAbsDiff(download(a), src), 0.0);
}

TEST(WarpingSizes, DerivedAsOpenCVDerivesThem) {
  const lc::GpuMat img(cv::Size(157, 103), CV_8UC1, cv::Scalar::all(5));
  lc::GpuMat out;
  // fy is 0.9 times fx, so the two axes round differently; 1/3 exercises a factor with no exact
  // binary form.
  for (double f : {0.5, 0.37, 1.0 / 3, 1.5, 2.0}) {
    cv::Mat expected;
    cv::resize(cv::Mat(103, 157, CV_8UC1, cv::Scalar::all(5)), expected, cv::Size(), f, f * 0.9);
    lc::resize(img, out, cv::Size(), f, f * 0.9);
    EXPECT_EQ(out.size(), expected.size()) << f;
  }
  lc::resize(img, out, cv::Size(40, 30), 7.0, 7.0);  // dsize wins over the factors
  EXPECT_EQ(out.size(), cv::Size(40, 30));
  lc::pyrDown(img, out);
  // pyrDown halves rounding up: (157 + 1) / 2 = 79 and (103 + 1) / 2 = 52.
  EXPECT_EQ(out.size(), cv::Size(79, 52));
  lc::pyrUp(img, out);
  // pyrUp doubles each side: 2 x 157 = 314 and 2 x 103 = 206.
  EXPECT_EQ(out.size(), cv::Size(314, 206));
  lc::copyMakeBorder(img, out, 1, 2, 3, 4, cv::BORDER_CONSTANT);
  // Width 157 + 3 + 4 = 164, height 103 + 1 + 2 = 106.
  EXPECT_EQ(out.size(), cv::Size(164, 106));
}

}  // namespace
