// Arithmetic, channel and reduction operations against OpenCV's CPU functions, on real images
// held in pitched ROI views. Host backend: OpenCV itself, so exact; emulated backend: the
// kernels, within the tolerance stated per case.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cuda/launch.cuh"
#include "lumaweave/cuda.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;
using lwtest::maxAbsDiff;

namespace {

bool onHost() { return lc::activeBackend() == lc::Backend::Host; }
double tolerance(double kernel_tol) { return onHost() ? 0.0 : kernel_tol; }

cv::Mat download(const lc::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// A view with a pitch and an offset into a larger image, holding m.
lc::GpuMat roiUpload(const cv::Mat& m) {
  lc::GpuMat big(m.rows + 3, m.cols + 5, m.type(), cv::Scalar::all(99));
  lc::GpuMat roi = big(cv::Rect(2, 1, m.cols, m.rows));
  roi.upload(m);  // same size and type: fills the view in place
  return roi;
}

// The scene as any type: the photo (or its mirror image) in cn channels, scaled so that sums,
// differences and products of two of them overflow the narrow depths somewhere.
cv::Mat sceneAs(int type, cv::Size size, bool mirrored = false) {
  cv::Mat bgr = lwtest::sceneImage(size);
  if (mirrored) cv::flip(bgr, bgr, 1);
  cv::Mat gray;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  cv::Mat img;
  switch (CV_MAT_CN(type)) {
    case 1: img = gray; break;
    case 2: cv::merge(std::vector<cv::Mat>{gray, 255 - gray}, img); break;
    case 3: img = bgr; break;
    default: {
      std::vector<cv::Mat> planes;
      cv::split(bgr, planes);
      planes.push_back(255 - gray);
      cv::merge(planes, img);
    }
  }
  cv::Mat out;
  switch (CV_MAT_DEPTH(type)) {
    case CV_8U: out = img; break;
    case CV_16S: img.convertTo(out, CV_16S, 240, -30000); break;
    case CV_32S: img.convertTo(out, CV_32S, 70001, -9000000); break;
    default: img.convertTo(out, CV_32F, 1 / 255.0, -0.25); break;
  }
  return out;
}

// A mask from the scene's content; 1 selects as well as 255 does.
cv::Mat sceneMask(cv::Size size) {
  cv::Mat gray;
  cv::cvtColor(lwtest::sceneImage(size), gray, cv::COLOR_BGR2GRAY);
  cv::flip(gray, gray, 0);
  cv::Mat mask = gray > 110;
  mask.setTo(1, gray > 200);
  return mask;
}

// Largest difference relative to the reference's magnitude.
double relDiff(const cv::Mat& a, const cv::Mat& b) {
  const double d = maxAbsDiff(a, b);
  cv::Mat b64;
  b.convertTo(b64, CV_64F);
  return d / std::max(1.0, cv::norm(b64.reshape(1), cv::NORM_INF));
}

double relDiff(const cv::Scalar& a, const cv::Scalar& b) {
  double d = 0, m = 1;
  for (int c = 0; c < 4; ++c) {
    d = std::max(d, std::abs(a[c] - b[c]));
    m = std::max(m, std::abs(b[c]));
  }
  return d / m;
}

std::string typeName(int type) { return cv::typeToString(type); }

}  // namespace

// ------------------------------------------------------------------------------ element-wise
enum class Op { Add, Subtract, Multiply, AbsDiff, Compare };

struct ElementCase {
  Op op;
  int type;
  int dtype;      // -1: source depth; for Compare the cmpop
  bool masked;
  bool scalar;    // second operand a cv::Scalar
  double scale;   // Multiply
  double kernel;  // tolerance of the kernel path: levels for integer results, relative for float ones
};

std::ostream& operator<<(std::ostream& os, const ElementCase& c) {
  static const char* names[] = {"add", "subtract", "multiply", "absdiff", "compare"};
  return os << names[int(c.op)] << " " << typeName(c.type) << " dtype " << c.dtype << (c.masked ? " masked" : "")
            << (c.scalar ? " scalar" : "") << " scale " << c.scale;
}

class ArithmElementwise : public testing::TestWithParam<ElementCase> {};

// Gains as exposure compensation uses them; offsets with fractions, which integer arithmetic rounds away first.
const cv::Scalar kScalar(1.1, 0.87, 1.3, 2.5);
const cv::Scalar kOffset(2.5, -3.5, 300.7, -1);

TEST_P(ArithmElementwise, MatchesOpenCVInAPitchedView) {
  const ElementCase c = GetParam();
  const cv::Size size(157, 97);  // not a multiple of the 32x8 block
  const cv::Mat a = sceneAs(c.type, size), b = sceneAs(c.type, size, true), mask = sceneMask(size);
  const bool is_float = CV_MAT_DEPTH(c.type) == CV_32F;
  const cv::Scalar s = c.op == Op::Multiply ? kScalar : (is_float ? cv::Scalar(0.3, -0.2, 0.7, 0.1) : kOffset);
  // Compared with a mid-range value, fractional where the depth is integral.
  const double level = CV_MAT_DEPTH(c.type) == CV_8U    ? 100.5
                       : CV_MAT_DEPTH(c.type) == CV_16S ? 1234.5
                       : CV_MAT_DEPTH(c.type) == CV_32S ? 123456.7
                                                        : 0.3;
  const int dtype = c.op == Op::Compare ? CV_8U : (c.dtype < 0 ? CV_MAT_DEPTH(c.type) : c.dtype);
  const int dst_type = CV_MAKETYPE(dtype, CV_MAT_CN(c.type));

  // dst: a view into a larger image, so writes outside it or outside the mask show.
  cv::Mat expected_big(size.height + 2, size.width + 4, dst_type, cv::Scalar::all(7));
  cv::Mat expected = expected_big(cv::Rect(1, 1, size.width, size.height));
  const cv::_InputArray m = c.masked ? cv::_InputArray(mask) : cv::_InputArray(cv::noArray());
  switch (c.op) {
    case Op::Add:
      c.scalar ? cv::add(a, s, expected, m, dtype) : cv::add(a, b, expected, m, dtype);
      break;
    case Op::Subtract:
      c.scalar ? cv::subtract(a, s, expected, m, dtype) : cv::subtract(a, b, expected, m, dtype);
      break;
    case Op::Multiply:
      c.scalar ? cv::multiply(a, s, expected, c.scale, dtype) : cv::multiply(a, b, expected, c.scale, dtype);
      break;
    case Op::AbsDiff: cv::absdiff(a, b, expected); break;
    case Op::Compare: c.scalar ? cv::compare(a, level, expected, c.dtype) : cv::compare(a, b, expected, c.dtype); break;
  }

  const lc::GpuMat ga = roiUpload(a), gb = roiUpload(b), gm = c.masked ? roiUpload(mask) : lc::GpuMat();
  lc::GpuMat big(expected_big.size(), dst_type, cv::Scalar::all(7));
  lc::GpuMat dst = big(cv::Rect(1, 1, size.width, size.height));
  const int dt = c.dtype;
  switch (c.op) {
    case Op::Add: c.scalar ? lc::add(ga, s, dst, gm, dt) : lc::add(ga, gb, dst, gm, dt); break;
    case Op::Subtract: c.scalar ? lc::subtract(ga, s, dst, gm, dt) : lc::subtract(ga, gb, dst, gm, dt); break;
    case Op::Multiply: c.scalar ? lc::multiply(ga, s, dst, c.scale, dt) : lc::multiply(ga, gb, dst, c.scale, dt); break;
    case Op::AbsDiff: lc::absdiff(ga, gb, dst); break;
    case Op::Compare: c.scalar ? lc::compare(ga, cv::Scalar(level), dst, c.dtype) : lc::compare(ga, gb, dst, c.dtype); break;
  }
  ASSERT_EQ(dst.type(), dst_type);
  EXPECT_EQ(dst.data, big.data + big.step + big.elemSize());  // written in place, not reallocated
  const double diff = dtype == CV_32F ? relDiff(download(big), expected_big) : maxAbsDiff(download(big), expected_big);
  EXPECT_LE(diff, tolerance(c.kernel));
  if (c.op == Op::Compare) {
    EXPECT_GT(cv::countNonZero(expected.reshape(1)), 0);  // not a vacuous case
  }
}

// Kernel tolerances: 0 where the kernel does OpenCV's arithmetic (integers, float sums and
// products). OpenCV's CPU functions work in double with a scalar operand (and for some float
// products); the kernels stay in float, so a float result may differ in its last bit (1e-6
// relative) and an integer product with a scalar may round a tie (x.5 in double, a hair below
// in float) the other way: 1 level.
INSTANTIATE_TEST_SUITE_P(
    ArithmCases, ArithmElementwise,
    testing::Values(
        ElementCase{Op::Add, CV_8UC3, -1, false, false, 1, 0}, ElementCase{Op::Add, CV_8UC3, -1, true, false, 1, 0},
        ElementCase{Op::Add, CV_8UC3, CV_16S, false, false, 1, 0},
        ElementCase{Op::Add, CV_8UC1, CV_32F, true, false, 1, 0},
        ElementCase{Op::Add, CV_16SC3, -1, true, false, 1, 0}, ElementCase{Op::Add, CV_32SC1, -1, false, false, 1, 0},
        ElementCase{Op::Add, CV_32FC4, -1, true, false, 1, 0}, ElementCase{Op::Add, CV_32FC3, CV_8U, false, false, 1, 0},
        ElementCase{Op::Add, CV_8UC3, -1, true, true, 1, 0}, ElementCase{Op::Add, CV_8UC4, CV_32F, false, true, 1, 1e-6},
        ElementCase{Op::Add, CV_16SC1, -1, false, true, 1, 0}, ElementCase{Op::Add, CV_32FC1, -1, false, true, 1, 1e-6},
        ElementCase{Op::Subtract, CV_8UC3, -1, false, false, 1, 0},
        ElementCase{Op::Subtract, CV_16SC3, -1, true, false, 1, 0},
        ElementCase{Op::Subtract, CV_8UC4, CV_16S, false, false, 1, 0},
        ElementCase{Op::Subtract, CV_32SC1, -1, true, false, 1, 0},
        ElementCase{Op::Subtract, CV_32FC3, -1, false, false, 1, 0},
        ElementCase{Op::Subtract, CV_8UC1, -1, true, true, 1, 0},
        ElementCase{Op::Subtract, CV_16SC4, -1, false, true, 1, 0},
        ElementCase{Op::Subtract, CV_32SC1, -1, false, true, 1, 0},
        ElementCase{Op::Multiply, CV_8UC3, -1, false, false, 1, 0},
        ElementCase{Op::Multiply, CV_8UC3, -1, false, false, 1 / 255.0, 0},
        ElementCase{Op::Multiply, CV_8UC1, CV_32F, false, false, 1 / 255.0, 1e-6},
        ElementCase{Op::Multiply, CV_16SC3, -1, false, false, 1 / 30000.0, 0},
        ElementCase{Op::Multiply, CV_32SC1, -1, false, false, 1e-7, 0},
        ElementCase{Op::Multiply, CV_32FC1, -1, false, false, 1, 0},
        ElementCase{Op::Multiply, CV_32FC3, -1, false, false, 0.5, 0},
        ElementCase{Op::Multiply, CV_8UC3, -1, false, true, 1, 1},
        ElementCase{Op::Multiply, CV_8UC4, -1, false, true, 0.8, 1},
        ElementCase{Op::Multiply, CV_8UC3, CV_32F, false, true, 1, 1e-6},
        ElementCase{Op::Multiply, CV_16SC3, -1, false, true, 1, 1},
        ElementCase{Op::Multiply, CV_32FC3, -1, false, true, 1, 1e-6},
        ElementCase{Op::AbsDiff, CV_8UC3, -1, false, false, 1, 0},
        ElementCase{Op::AbsDiff, CV_16SC3, -1, false, false, 1, 0},
        ElementCase{Op::AbsDiff, CV_32SC1, -1, false, false, 1, 0},
        ElementCase{Op::AbsDiff, CV_32FC4, -1, false, false, 1, 0},
        ElementCase{Op::Compare, CV_8UC1, cv::CMP_GT, false, false, 1, 0},
        ElementCase{Op::Compare, CV_8UC3, cv::CMP_EQ, false, false, 1, 0},
        ElementCase{Op::Compare, CV_16SC1, cv::CMP_LE, false, false, 1, 0},
        ElementCase{Op::Compare, CV_32SC1, cv::CMP_NE, false, false, 1, 0},
        ElementCase{Op::Compare, CV_32FC3, cv::CMP_LT, false, false, 1, 0},
        ElementCase{Op::Compare, CV_8UC1, cv::CMP_GE, false, true, 1, 0},
        ElementCase{Op::Compare, CV_8UC1, cv::CMP_LT, false, true, 1, 0},
        ElementCase{Op::Compare, CV_16SC1, cv::CMP_GT, false, true, 1, 0},
        ElementCase{Op::Compare, CV_32SC1, cv::CMP_LE, false, true, 1, 0},
        ElementCase{Op::Compare, CV_32FC1, cv::CMP_GE, false, true, 1, 0}));

TEST(ArithmElementwiseEdges, ScalarCompareRoundsLikeOpenCV) {
  // Integers against fractions and out-of-range values: thresholds the kernel has to get right.
  const cv::Mat a = sceneAs(CV_8UC1, cv::Size(67, 45));
  const lc::GpuMat g = roiUpload(a);
  for (double v : {100.5, 100.0, -3.0, 1e12, -1e12})
    for (int op : {cv::CMP_EQ, cv::CMP_GT, cv::CMP_GE, cv::CMP_LT, cv::CMP_LE, cv::CMP_NE}) {
      cv::Mat expected;
      cv::compare(a, v, expected, op);
      lc::GpuMat d;
      lc::compare(g, cv::Scalar(v), d, op);
      EXPECT_EQ(maxAbsDiff(download(d), expected), 0) << v << " op " << op;
    }
}

TEST(ArithmElementwiseEdges, InPlaceFreshAndOverlappingDestinations) {
  const cv::Size size(93, 61);
  const cv::Mat a = sceneAs(CV_8UC3, size), b = sceneAs(CV_8UC3, size, true), mask = sceneMask(size);

  // In place: dst is src1.
  cv::Mat expected;
  cv::add(a, b, expected);
  lc::GpuMat ga = roiUpload(a);
  lc::add(ga, roiUpload(b), ga);
  EXPECT_EQ(maxAbsDiff(download(ga), expected), 0);

  // A masked result in a new image: 0 outside the mask, as OpenCV.
  cv::Mat fresh_expected;
  cv::subtract(a, b, fresh_expected, mask, CV_16S);
  lc::GpuMat fresh;
  lc::subtract(roiUpload(a), roiUpload(b), fresh, roiUpload(mask), CV_16S);
  EXPECT_EQ(maxAbsDiff(download(fresh), fresh_expected), 0);

  // dst overlaps a source one pixel further on: the result is still that of the original source.
  cv::Mat wide = sceneAs(CV_8UC1, cv::Size(size.width + 1, size.height));
  cv::Mat shift_expected;
  cv::absdiff(wide(cv::Rect(0, 0, size.width, size.height)), wide(cv::Rect(1, 0, size.width, size.height)),
              shift_expected);
  lc::GpuMat gw(wide);
  lc::GpuMat left = gw(cv::Rect(0, 0, size.width, size.height)), right = gw(cv::Rect(1, 0, size.width, size.height));
  lc::absdiff(left, lc::GpuMat(wide(cv::Rect(1, 0, size.width, size.height))), right);
  EXPECT_EQ(maxAbsDiff(download(right), shift_expected), 0);
}

TEST(ArithmElementwiseEdges, BadArgumentsThrow) {
  const lc::GpuMat a(cv::Size(20, 10), CV_8UC3, cv::Scalar::all(1));
  const lc::GpuMat smaller(cv::Size(19, 10), CV_8UC3, cv::Scalar::all(1));
  const lc::GpuMat other_type(cv::Size(20, 10), CV_16SC3, cv::Scalar::all(1));
  const lc::GpuMat mask3(cv::Size(20, 10), CV_8UC3, cv::Scalar::all(1));
  const lc::GpuMat mask_small(cv::Size(20, 9), CV_8UC1, cv::Scalar::all(1));
  const lc::GpuMat d64(cv::Size(20, 10), CV_64FC1, cv::Scalar::all(1));
  const lc::GpuMat u16(cv::Size(20, 10), CV_16UC1, cv::Scalar::all(1));
  lc::GpuMat dst;
  EXPECT_THROW(lc::add(a, smaller, dst), cv::Exception);
  EXPECT_THROW(lc::subtract(a, other_type, dst), cv::Exception);
  EXPECT_THROW(lc::add(a, a, dst, mask3), cv::Exception);
  EXPECT_THROW(lc::add(a, cv::Scalar(1), dst, mask_small), cv::Exception);
  EXPECT_THROW(lc::add(a, a, dst, lc::GpuMat(), CV_64F), cv::Exception);
  EXPECT_THROW(lc::multiply(d64, d64, dst), cv::Exception);
  EXPECT_THROW(lc::absdiff(u16, u16, dst), cv::Exception);
  EXPECT_THROW(lc::absdiff(lc::GpuMat(), lc::GpuMat(), dst), cv::Exception);
  EXPECT_THROW(lc::multiply(a, smaller, dst), cv::Exception);
  EXPECT_THROW(lc::compare(a, other_type, dst, cv::CMP_EQ), cv::Exception);
  EXPECT_THROW(lc::compare(a, a, dst, 7), cv::Exception);
  EXPECT_THROW(lc::compare(a, cv::Scalar(1), dst, cv::CMP_EQ), cv::Exception);  // 3 channels
}

// ------------------------------------------------------------------------------ channels
TEST(ArithmChannels, SplitAndMergeMatchOpenCV) {
  const cv::Size size(131, 77);
  for (int type : {CV_8UC3, CV_8UC4, CV_16SC3, CV_32SC2, CV_32FC3, CV_32FC1}) {
    const cv::Mat src = sceneAs(type, size);
    std::vector<cv::Mat> expected;
    cv::split(src, expected);
    std::vector<lc::GpuMat> planes;
    lc::split(roiUpload(src), planes);
    ASSERT_EQ(planes.size(), expected.size()) << typeName(type);
    for (std::size_t c = 0; c < planes.size(); ++c)
      EXPECT_EQ(maxAbsDiff(download(planes[c]), expected[c]), 0) << typeName(type) << " plane " << c;

    // Back from pitched views of the planes.
    std::vector<lc::GpuMat> views;
    for (const cv::Mat& p : expected) views.push_back(roiUpload(p));
    lc::GpuMat merged;
    lc::merge(views, merged);
    EXPECT_EQ(maxAbsDiff(download(merged), src), 0) << typeName(type);
  }
}

TEST(ArithmChannels, OutputsMaySharePlanesWithInputs) {
  const cv::Mat src = sceneAs(CV_8UC3, cv::Size(64, 40));
  std::vector<cv::Mat> expected;
  cv::split(src, expected);
  // Merging into the first plane: the plane read is the original one.
  std::vector<lc::GpuMat> planes{lc::GpuMat(expected[0]), lc::GpuMat(expected[1]), lc::GpuMat(expected[2])};
  lc::GpuMat first = planes[0];
  lc::merge(planes, first);
  EXPECT_EQ(maxAbsDiff(download(first), src), 0);
  // Splitting a single-channel image into a vector that holds that image.
  const lc::GpuMat gray(expected[1]);
  std::vector<lc::GpuMat> out{gray};
  lc::split(gray, out);
  EXPECT_EQ(maxAbsDiff(download(out[0]), expected[1]), 0);
}

TEST(ArithmChannels, BadArgumentsThrow) {
  std::vector<lc::GpuMat> planes;
  lc::GpuMat dst;
  EXPECT_THROW(lc::split(lc::GpuMat(), planes), cv::Exception);
  EXPECT_THROW(lc::merge({}, dst), cv::Exception);
  const lc::GpuMat a(cv::Size(8, 8), CV_8UC1, cv::Scalar::all(1));
  EXPECT_THROW(lc::merge({a, lc::GpuMat(cv::Size(8, 7), CV_8UC1, cv::Scalar::all(1))}, dst), cv::Exception);
  EXPECT_THROW(lc::merge({a, lc::GpuMat(cv::Size(8, 8), CV_16SC1, cv::Scalar::all(1))}, dst), cv::Exception);
  EXPECT_THROW(lc::merge({a, lc::GpuMat(cv::Size(8, 8), CV_8UC2, cv::Scalar::all(1))}, dst), cv::Exception);
  EXPECT_THROW(lc::merge({a, a, a, a, a}, dst), cv::Exception);
}

// ------------------------------------------------------------------------------ reductions
// Blocks must not depend on thread order within a phase: the tests below run once as the
// environment asks and once with shuffled threads.
class ShuffledThreads {
 public:
  explicit ShuffledThreads(bool on) : _was(lc::detail::shuffleThreads()) { lc::detail::setShuffleThreads(on); }
  ~ShuffledThreads() { lc::detail::setShuffleThreads(_was); }

 private:
  bool _was;
};

struct ReduceCase {
  int type;
  bool masked;
};

class ArithmSum : public testing::TestWithParam<ReduceCase> {};

TEST_P(ArithmSum, MatchesOpenCV) {
  const ReduceCase c = GetParam();
  const cv::Size size(301, 203);  // several 128x64 tiles, the last ones partial
  const cv::Mat src = sceneAs(c.type, size), mask = sceneMask(size);
  // cv::sum has no mask: the reference sums a copy that is 0 outside it. OpenCV adds floats in
  // float runs along a row, so the reference has the views' layout: rows of a larger image.
  cv::Mat outer = cv::Mat::zeros(size.height + 3, size.width + 5, c.type);
  cv::Mat selected = outer(cv::Rect(2, 1, size.width, size.height));
  src.copyTo(selected, c.masked ? mask : cv::Mat(size, CV_8UC1, cv::Scalar(1)));
  const cv::Scalar expected = cv::sum(selected);
  const lc::GpuMat g = roiUpload(src), gm = c.masked ? roiUpload(mask) : lc::GpuMat();
  // Integers sum exactly. Floats: the kernel adds in float within a block (1e-6 relative); the
  // masked host path goes through cv::mean (double sums) and back, where cv::sum adds in float runs.
  const bool is_float = CV_MAT_DEPTH(c.type) == CV_32F;
  const double tol = !is_float ? 0.0 : (onHost() ? (c.masked ? 1e-9 : 0.0) : 1e-6);
  for (bool shuffle : {false, true}) {
    ShuffledThreads guard(shuffle || lc::detail::shuffleThreads());
    EXPECT_LE(relDiff(lc::sum(g, gm), expected), tol) << shuffle;
    lc::GpuMat d;
    lc::calcSum(g, d, gm);
    ASSERT_EQ(d.type(), CV_MAKETYPE(CV_64F, CV_MAT_CN(c.type)));
    ASSERT_EQ(d.size(), cv::Size(1, 1));
    const cv::Mat h = download(d);
    cv::Scalar got;
    for (int ch = 0; ch < h.channels(); ++ch) got[ch] = h.ptr<double>()[ch];
    EXPECT_LE(relDiff(got, expected), tol) << shuffle;
  }
}

INSTANTIATE_TEST_SUITE_P(ArithmCases, ArithmSum,
                         testing::Values(ReduceCase{CV_8UC1, false}, ReduceCase{CV_8UC1, true},
                                         ReduceCase{CV_8UC3, false}, ReduceCase{CV_8UC4, true},
                                         ReduceCase{CV_16SC1, true}, ReduceCase{CV_16SC3, false},
                                         ReduceCase{CV_32SC1, false}, ReduceCase{CV_32SC1, true},
                                         ReduceCase{CV_32FC1, false}, ReduceCase{CV_32FC1, true},
                                         ReduceCase{CV_32FC3, true}));

class ArithmMinMaxCount : public testing::TestWithParam<ReduceCase> {};

TEST_P(ArithmMinMaxCount, MatchesOpenCV) {
  const ReduceCase c = GetParam();
  const cv::Size size(301, 203);
  cv::Mat src = sceneAs(c.type, size);
  src.setTo(0, sceneAs(CV_8UC1, size, true) < 90);  // zeros for countNonZero
  const cv::Mat mask = sceneMask(size);
  double lo = 0, hi = 0;
  cv::minMaxLoc(src, &lo, &hi, nullptr, nullptr, c.masked ? mask : cv::noArray());
  const int nonzero = cv::countNonZero(src);
  const lc::GpuMat g = roiUpload(src), gm = c.masked ? roiUpload(mask) : lc::GpuMat();
  for (bool shuffle : {false, true}) {
    ShuffledThreads guard(shuffle || lc::detail::shuffleThreads());
    double glo = -1, ghi = -1;
    lc::minMax(g, &glo, &ghi, gm);
    EXPECT_EQ(glo, lo);
    EXPECT_EQ(ghi, hi);
    lc::GpuMat d;
    lc::findMinMax(g, d, gm);
    ASSERT_EQ(d.type(), CV_64FC1);
    ASSERT_EQ(d.size(), cv::Size(2, 1));
    const cv::Mat h = download(d);
    EXPECT_EQ(h.at<double>(0, 0), lo);
    EXPECT_EQ(h.at<double>(0, 1), hi);

    EXPECT_EQ(lc::countNonZero(g), nonzero);
    lc::GpuMat n;
    lc::countNonZero(g, n);
    ASSERT_EQ(n.type(), CV_32SC1);
    EXPECT_EQ(download(n).at<int>(0, 0), nonzero);
  }
}

INSTANTIATE_TEST_SUITE_P(ArithmCases, ArithmMinMaxCount,
                         testing::Values(ReduceCase{CV_8UC1, false}, ReduceCase{CV_8UC1, true},
                                         ReduceCase{CV_16SC1, false}, ReduceCase{CV_16SC1, true},
                                         ReduceCase{CV_32SC1, true}, ReduceCase{CV_32FC1, false},
                                         ReduceCase{CV_32FC1, true}));

TEST(ArithmReduceEdges, EmptyMaskAndSaturatedImages) {
  const cv::Size size(70, 33);
  const lc::GpuMat none(size, CV_8UC1, cv::Scalar::all(0));
  double lo = -1, hi = -1;
  lc::minMax(lc::GpuMat(sceneAs(CV_32FC1, size)), &lo, &hi, none);
  EXPECT_EQ(lo, 0);  // nothing selected: 0 and 0, as cv::minMaxLoc
  EXPECT_EQ(hi, 0);
  EXPECT_EQ(lc::sum(lc::GpuMat(sceneAs(CV_16SC3, size)), none), cv::Scalar());
  // Extreme values fill every element: sentinels must not win.
  lc::minMax(lc::GpuMat(size, CV_8UC1, cv::Scalar::all(255)), &lo, &hi);
  EXPECT_EQ(lo, 255);
  EXPECT_EQ(hi, 255);
  lc::minMax(lc::GpuMat(size, CV_16SC1, cv::Scalar::all(-32768)), &lo, &hi);
  EXPECT_EQ(lo, -32768);
  EXPECT_EQ(hi, -32768);
  // OpenCV's CPU sum of CV_32S overflows here (its vector path adds in 32 bits); the kernel's
  // 64-bit block sums do not.
  if (!onHost()) {
    const lc::GpuMat big(size, CV_32SC1, cv::Scalar::all(2147483647));
    EXPECT_EQ(lc::sum(big)[0], 2147483647.0 * size.area());
    EXPECT_EQ(lc::sum(lc::GpuMat(size, CV_32SC1, cv::Scalar::all(-2147483648.0)))[0], -2147483648.0 * size.area());
    // An odd total above 2^53 has no double: the nearest one, ties to even, as a cast gives.
    cv::Mat huge(2048, 2200, CV_32SC1, cv::Scalar::all(2147483647));
    huge.at<int>(7, 9) = 2147483646;
    const long long exact = 2147483647LL * (long long)huge.total() - 1;
    EXPECT_EQ(lc::sum(lc::GpuMat(huge))[0], double(exact));
  }
}

TEST(ArithmReduceEdges, BadArgumentsThrow) {
  const lc::GpuMat rgb(cv::Size(16, 8), CV_8UC3, cv::Scalar::all(1));
  const lc::GpuMat gray(cv::Size(16, 8), CV_8UC1, cv::Scalar::all(1));
  const lc::GpuMat mask_small(cv::Size(15, 8), CV_8UC1, cv::Scalar::all(1));
  const lc::GpuMat mask16(cv::Size(16, 8), CV_16SC1, cv::Scalar::all(1));
  lc::GpuMat d;
  double lo, hi;
  EXPECT_THROW(lc::sum(lc::GpuMat()), cv::Exception);
  EXPECT_THROW(lc::sum(rgb, mask_small), cv::Exception);
  EXPECT_THROW(lc::calcSum(rgb, d, mask16), cv::Exception);
  EXPECT_THROW(lc::sum(lc::GpuMat(cv::Size(4, 4), CV_64FC1, cv::Scalar::all(1))), cv::Exception);
  EXPECT_THROW(lc::countNonZero(rgb), cv::Exception);
  EXPECT_THROW(lc::countNonZero(rgb, d), cv::Exception);
  EXPECT_THROW(lc::minMax(rgb, &lo, &hi), cv::Exception);
  EXPECT_THROW(lc::findMinMax(gray, d, mask16), cv::Exception);
  EXPECT_THROW(lc::integral(rgb, d), cv::Exception);
  EXPECT_THROW(lc::integral(lc::GpuMat(cv::Size(4, 4), CV_32FC1, cv::Scalar::all(1)), d), cv::Exception);
  EXPECT_THROW(lc::integral(lc::GpuMat(), d), cv::Exception);
}

TEST(ArithmIntegral, MatchesOpenCV) {
  // A frame, a pitched view, a wide row (several pixels per thread), a tall column, one pixel.
  const cv::Mat frame = sceneAs(CV_8UC1, cv::Size(640, 480));
  const cv::Mat scene = sceneAs(CV_8UC1, cv::Size(1111, 700));
  struct Case {
    cv::Mat src;
    bool pitched;
  };
  for (const Case& c : {Case{frame, false}, Case{scene(cv::Rect(5, 7, 157, 97)), true},
                        Case{scene(cv::Rect(0, 3, 1111, 2)), true}, Case{scene(cv::Rect(9, 0, 3, 700)), false},
                        Case{scene(cv::Rect(4, 4, 1, 1)), false}}) {
    cv::Mat expected;
    cv::integral(c.src, expected, CV_32S);
    const lc::GpuMat g = c.pitched ? roiUpload(c.src) : lc::GpuMat(c.src);
    for (bool shuffle : {false, true}) {
      ShuffledThreads guard(shuffle || lc::detail::shuffleThreads());
      lc::GpuMat sum;
      lc::integral(g, sum);
      ASSERT_EQ(sum.type(), CV_32SC1);
      EXPECT_EQ(maxAbsDiff(download(sum), expected), 0) << c.src.size() << " shuffle " << shuffle;
    }
  }
  // Every pixel at 255 on a frame: the sums reach 78 million.
  const cv::Mat white(480, 640, CV_8UC1, cv::Scalar(255));
  cv::Mat expected;
  cv::integral(white, expected, CV_32S);
  lc::GpuMat sum;
  lc::integral(lc::GpuMat(white), sum);
  EXPECT_EQ(maxAbsDiff(download(sum), expected), 0);
}
