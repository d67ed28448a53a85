// GpuMat semantics, raw memory, backend selection and the standard operations, on the host
// backend; the kernels the cuda backend runs are checked here through the CPU launcher.
#include <cstdlib>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cuda/kernels.hpp"
#include "lumaweave/cuda.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;
using lwtest::maxAbsDiff;

namespace {

// Downloads into a fresh host Mat, so each check can compare a device result directly with an
// OpenCV result.
cv::Mat download(const lc::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// Fills uniformly from 0 up to 1 for float depths and up to 256 otherwise; the fixed seed gives
// each test the same image on every run.
cv::Mat randomMat(cv::Size size, int type, uint64_t seed = 7) {
  cv::Mat m(size, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(CV_MAT_DEPTH(type) == CV_32F ? 1.0 : 256.0));
  return m;
}

}  // namespace

TEST(GpuMat, RoiViewsShareMemoryAndCountReferences) {
  lc::GpuMat img(cv::Size(40, 30), CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(img.refcount(), 1);
  {
    // The view keeps the parent's row step and only moves the data pointer, so it is not
    // continuous and shares the parent's count.
    lc::GpuMat roi = img(cv::Rect(5, 4, 10, 6));
    EXPECT_EQ(img.refcount(), 2);
    EXPECT_EQ(roi.size(), cv::Size(10, 6));
    EXPECT_EQ(roi.step, img.step);
    EXPECT_FALSE(roi.isContinuous());
    // Worked offset: pixel (5,4) of a 3-byte-per-pixel image starts 4 rows of step bytes plus 5 *
    // 3 = 15 bytes into the buffer.
    EXPECT_EQ(roi.data, img.data + 4 * img.step + 5 * 3);
    roi.setTo(cv::Scalar(9, 8, 7));
  }
  // Destroying the view at the end of the block drops the shared count back to one.
  EXPECT_EQ(img.refcount(), 1);
  cv::Mat expected(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
  expected(cv::Rect(5, 4, 10, 6)).setTo(cv::Scalar(9, 8, 7));
  EXPECT_EQ(maxAbsDiff(download(img), expected), 0);
  // The rectangle would reach column 45 of a 40-column image, so the view is refused with a
  // cv::Exception.
  EXPECT_THROW(img(cv::Rect(35, 0, 10, 5)), cv::Exception);

  // The view outlives its parent header and keeps the memory alive.
  lc::GpuMat survivor = img(cv::Rect(0, 0, 2, 2));
  // After release the view is the only owner, and its 2x2 corner lies left of the rewritten
  // rectangle at x = 5, so it still reads (1,2,3).
  img.release();
  EXPECT_EQ(survivor.refcount(), 1);
  EXPECT_EQ(maxAbsDiff(download(survivor), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3))), 0);
}

TEST(GpuMat, RowsArePitchedAndCreateReusesMatchingAllocation) {
  lc::GpuMat m(cv::Size(33, 7), CV_8UC3);
  // Rows are padded: 33 pixels * 3 bytes = 99 bytes, rounded to a multiple of 64, gives a step of
  // at least 128, so a 7-row image is not continuous while a single row is.
  EXPECT_GE(m.step, 33u * 3);
  EXPECT_EQ(m.step % 64, 0u);
  EXPECT_FALSE(m.isContinuous());
  lc::GpuMat row(cv::Size(33, 1), CV_8UC3);
  EXPECT_TRUE(row.isContinuous());

  uchar* before = m.data;
  // Same size and type: create keeps the existing buffer instead of reallocating.
  m.create(7, 33, CV_8UC3);
  EXPECT_EQ(m.data, before);
  lc::GpuMat alias = m;
  m.create(8, 33, CV_8UC3);  // new size: new memory; the alias keeps the old one
  EXPECT_NE(m.data, before);
  EXPECT_EQ(alias.data, before);
  m.create(8, 33, CV_8UC4);
  EXPECT_EQ(m.type(), CV_8UC4);
  // A 0x0 create leaves an empty matrix.
  m.create(0, 0, CV_8UC1);
  EXPECT_TRUE(m.empty());
}

TEST(GpuMat, CloneIsDeepAndUploadDownloadRoundTrips) {
  const cv::Mat scene = lwtest::sceneImage(cv::Size(101, 67));
  const cv::Mat roi = scene(cv::Rect(3, 5, 60, 40));  // a non-continuous host source
  // Uploading a non-continuous host view must honour its row step and copy only the 60x40 pixels.
  lc::GpuMat g(roi);
  EXPECT_EQ(maxAbsDiff(download(g), roi), 0);

  // The clone owns separate memory, so zeroing it must leave the original unchanged.
  lc::GpuMat c = g.clone();
  EXPECT_NE(c.data, g.data);
  c.setTo(cv::Scalar::all(0));
  EXPECT_EQ(maxAbsDiff(download(g), roi), 0);

  lc::GpuMat f;
  // Copying into an empty destination allocates it with the source's type.
  lc::GpuMat(randomMat(cv::Size(17, 9), CV_32FC1)).copyTo(f);
  EXPECT_EQ(f.type(), CV_32FC1);
  lc::GpuMat empty;
  cv::Mat out = cv::Mat::ones(2, 2, CV_8U);
  // Downloading an empty image empties the destination instead of leaving its old 2x2 ones in
  // place.
  empty.download(out);
  EXPECT_TRUE(out.empty());
}

TEST(GpuMat, MasksLimitCopyAndSet) {
  const cv::Mat src = randomMat(cv::Size(23, 11), CV_8UC3, 1);
  cv::Mat mask(11, 23, CV_8UC1, cv::Scalar(0));
  cv::circle(mask, cv::Point(11, 5), 5, cv::Scalar(255), -1);
  mask.at<uchar>(0, 0) = 1;  // any non-zero value selects

  cv::Mat expected(11, 23, CV_8UC3, cv::Scalar(10, 20, 30));
  // Reference result: OpenCV's masked copy over a (10,20,30) background.
  src.copyTo(expected, mask);
  lc::GpuMat dst(cv::Size(23, 11), CV_8UC3, cv::Scalar(10, 20, 30));
  lc::GpuMat(src).copyTo(dst, lc::GpuMat(mask));
  EXPECT_EQ(maxAbsDiff(download(dst), expected), 0);

  cv::Mat set_expected = src.clone();
  set_expected.setTo(cv::Scalar(1, 2, 3), mask);
  lc::GpuMat s(src);
  s.setTo(cv::Scalar(1, 2, 3), lc::GpuMat(mask));
  EXPECT_EQ(maxAbsDiff(download(s), set_expected), 0);

  lc::GpuMat wrong(cv::Size(5, 5), CV_8UC1);
  // A 5x5 mask does not match the 23x11 source, so the masked copy throws.
  EXPECT_THROW(lc::GpuMat(src).copyTo(dst, wrong), cv::Exception);
}

TEST(GpuMat, ConvertToMatchesOpenCV) {
  const cv::Mat src = randomMat(cv::Size(19, 13), CV_8UC3, 3);
  // Each destination type, with -1 keeping the source type; 8-bit results saturate, e.g. 200 * 1.7
  // - 20 = 320 becomes 255.
  for (int rtype : {CV_32FC3, CV_16SC3, CV_8UC3, -1}) {
    cv::Mat expected;
    src.convertTo(expected, rtype, 1.7, -20.0);
    lc::GpuMat d;
    lc::GpuMat(src).convertTo(d, rtype, 1.7, -20.0);
    // The kernel computes in float in one pass; OpenCV may round a .5 the other way.
    EXPECT_LE(maxAbsDiff(download(d), expected), lwtest::kernelTolerance(rtype == CV_32FC3 ? 1e-4 : 1)) << rtype;
  }
  // Converting in place changes the type of the same header; the result must still equal
  // converting the original pixels.
  lc::GpuMat inplace(src);
  inplace.convertTo(inplace, CV_32F, 1.0 / 255);
  cv::Mat expected;
  src.convertTo(expected, CV_32F, 1.0 / 255);
  EXPECT_LE(maxAbsDiff(download(inplace), expected), lwtest::kernelTolerance(1e-6));
}

TEST(RawMemory, MirrorsTheRuntimeCalls) {
  void* p = nullptr;
  // The raw calls return status codes rather than throwing, so each one is checked against
  // Success.
  ASSERT_EQ(lc::malloc(&p, 256), lc::Success);
  ASSERT_EQ(lc::memset(p, 0x5a, 256), lc::Success);
  unsigned char host[256] = {};
  ASSERT_EQ(lc::memcpy(host, p, 256, lc::MemcpyDeviceToHost), lc::Success);
  EXPECT_EQ(host[0], 0x5a);
  EXPECT_EQ(host[255], 0x5a);
  // The destination pitch of 8 bytes is narrower than the 16-byte row width, so the 2D copy is
  // refused with ErrorInvalidValue.
  EXPECT_EQ(lc::memcpy2D(p, 8, host, 16, 16, 2, lc::MemcpyHostToDevice), lc::ErrorInvalidValue);
  // The failed call also records its status as the last error.
  EXPECT_EQ(lc::getLastError(), lc::ErrorInvalidValue);
  EXPECT_EQ(lc::getLastError(), lc::Success);  // reading clears it
  EXPECT_EQ(lc::deviceSynchronize(), lc::Success);
  EXPECT_EQ(lc::free(p), lc::Success);
  EXPECT_STRNE(lc::getErrorString(lc::ErrorMemoryAllocation), "");
  try {
    // The check macro turns a failing status into a cv::Exception carrying GpuApiCallError.
    LW_CUDA_CHECK(lc::ErrorMemoryAllocation);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, cv::Error::GpuApiCallError);
  }
}

TEST(Backend, TheOneAskedFor) {
  const char* env = std::getenv("LUMAWEAVE_BACKEND");
  // The test expects the active backend's name to equal LUMAWEAVE_BACKEND, or "host" when the
  // variable is unset.
  EXPECT_STREQ(lc::backendName(lc::activeBackend()), env ? env : "host");
}

TEST(Backend, SelectionFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");     // a fresh process: the choice is made once
  // Runs in a death-test child: sets the variable, selects, and exits 3 after printing the error
  // if selection throws, or 0 if it is accepted.
  auto selectWith = [](const char* value) {
    setenv("LUMAWEAVE_BACKEND", value, 1);
    try {
      lc::activeBackend();
    } catch (const cv::Exception& e) {
      fprintf(stderr, "error: %s\n", e.err.c_str());
      std::exit(3);
    }
    std::exit(0);
  };
  // "gpu" is not an accepted value, so the child must exit 3 with the message listing the accepted
  // names.
  EXPECT_EXIT(selectWith("gpu"), testing::ExitedWithCode(3), "must be auto, host, cuda or emulated, not 'gpu'");
  EXPECT_EXIT(selectWith("emulated"), testing::ExitedWithCode(0), "");
  // An explicit cuda request is only expected to fail when no device is present.
  if (lc::deviceCount() == 0) {
    EXPECT_EXIT(selectWith("cuda"), testing::ExitedWithCode(3), "LUMAWEAVE_BACKEND=cuda but");
  }
  EXPECT_EXIT(selectWith("auto"), testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------------------ operations
struct RemapCase {
  int type;
  int interpolation;
  int border;
};

class RemapTest : public testing::TestWithParam<RemapCase> {};

TEST_P(RemapTest, HostEqualsOpenCVAndKernelWithinOneLevel) {
  const RemapCase c = GetParam();
  cv::Mat src = lwtest::sceneImage(cv::Size(160, 120));
  // Turns the colour scene into the case's pixel type; the float case is scaled into [0,1].
  if (c.type == CV_8UC1) cv::cvtColor(src, src, cv::COLOR_BGR2GRAY);
  if (c.type == CV_8UC4) cv::cvtColor(src, src, cv::COLOR_BGR2BGRA);
  if (c.type == CV_32FC1) {
    cv::cvtColor(src, src, cv::COLOR_BGR2GRAY);
    src.convertTo(src, CV_32F, 1.0 / 255);
  }
  cv::Mat xmap, ymap;
  lwtest::testMaps(src.size(), cv::Size(133, 91), xmap, ymap);  // not a multiple of the 32x8 block
  xmap.at<float>(0, 0) = NAN;                                    // must sample the border, not crash
  const cv::Scalar border(40, 80, 120, 200);
  cv::Mat expected;
  // OpenCV's result with the same maps, interpolation, border mode and border value is the
  // reference for every path below.
  cv::remap(src, expected, xmap, ymap, c.interpolation, c.border, border);

  lc::GpuMat gsrc(src), gx(xmap), gy(ymap), gdst;
  lc::remap(gsrc, gdst, gx, gy, c.interpolation, c.border, border);
  // Tolerance is one 8-bit level, or its float equivalent 1/255 for images scaled to [0,1].
  const double tol = c.type == CV_32FC1 ? 1.0 / 255 : 1.0;
  // On the host backend the public remap must equal OpenCV exactly; elsewhere it runs the kernels
  // and column 0, where the NaN lies, is left out.
  if (lc::activeBackend() == lc::Backend::Host) {
    EXPECT_EQ(maxAbsDiff(download(gdst), expected), 0);
  } else {  // the kernels, as below
    EXPECT_LE(maxAbsDiff(download(gdst)(cv::Rect(1, 0, 132, 91)), expected(cv::Rect(1, 0, 132, 91))), tol);
  }

  // The kernel entry point writes into a destination allocated beforehand at the maps' size and
  // the source's type.
  lc::GpuMat kdst(xmap.size(), src.type());
  lc::kernels::remap(gsrc, kdst, gx, gy, c.interpolation, c.border, border, lc::Stream::Null());
  const cv::Mat k = download(kdst);
  // Row 0 col 0 holds a NaN coordinate; OpenCV's handling of it is its own business.
  EXPECT_LE(maxAbsDiff(k(cv::Rect(1, 0, 132, 91)), expected(cv::Rect(1, 0, 132, 91))), tol);
  // With nearest interpolation the kernel must match OpenCV exactly from row 1 down; the remaining
  // cases also check the fixed-point path.
  if (c.interpolation == cv::INTER_NEAREST) {
    EXPECT_EQ(maxAbsDiff(k(cv::Rect(1, 1, 132, 90)), expected(cv::Rect(1, 1, 132, 90))), 0);
    return;
  }

  // Fixed-point tables: OpenCV's form, and exactly the pixels of the float maps.
  lc::GpuMat m1, m2, fdst;
  // Fixed-point tables must equal OpenCV's CV_16SC2 form from convertMaps outside the NaN column.
  lc::convertMaps(gx, gy, m1, m2);
  cv::Mat cv1, cv2;
  cv::convertMaps(xmap, ymap, cv1, cv2, CV_16SC2, false);
  const cv::Rect valid(1, 0, 132, 91);  // the NaN position is each side's own business
  EXPECT_EQ(maxAbsDiff(download(m1)(valid), cv1(valid)), 0);
  EXPECT_EQ(maxAbsDiff(download(m2)(valid), cv2(valid)), 0);
  // Remapping through the fixed tables must reproduce the float-map result bit for bit, on the
  // public path and on the kernel path.
  lc::remap(gsrc, fdst, m1, m2, c.interpolation, c.border, border);
  EXPECT_EQ(maxAbsDiff(download(fdst), download(gdst)), 0);
  lc::GpuMat kfixed(xmap.size(), src.type());
  lc::kernels::remapFixed(gsrc, kfixed, m1, m2, c.border, border, lc::Stream::Null());
  EXPECT_EQ(maxAbsDiff(download(kfixed), k), 0);
  // Rows that do not start on a word (a view one byte into a buffer) cannot be read as words:
  // the general path, and the same pixels.
  if (c.type == CV_8UC4) {
    // Each row gets 4 spare bytes, so a 4-channel view starting one byte in still fits cols * 4
    // bytes per row.
    lc::GpuMat bytes(src.rows, src.cols * 4 + 4, CV_8UC1);
    // The view wraps the byte buffer at an odd address with the buffer's step, so its rows are not
    // word-aligned.
    lc::GpuMat odd(src.rows, src.cols, CV_8UC4, bytes.data + 1, bytes.step);
    gsrc.copyTo(odd);
    lc::GpuMat kodd(xmap.size(), src.type());
    lc::kernels::remapFixed(odd, kodd, m1, m2, c.border, border, lc::Stream::Null());
    EXPECT_EQ(maxAbsDiff(download(kodd), k), 0);
  }
}

// Seven cases covering 1-, 3- and 4-channel 8-bit images and 1-channel float, both interpolations,
// and constant and replicate borders.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemapTest,
    testing::Values(RemapCase{CV_8UC3, cv::INTER_LINEAR, cv::BORDER_CONSTANT},
                    RemapCase{CV_8UC3, cv::INTER_LINEAR, cv::BORDER_REPLICATE},
                    RemapCase{CV_8UC3, cv::INTER_NEAREST, cv::BORDER_CONSTANT},
                    RemapCase{CV_8UC1, cv::INTER_LINEAR, cv::BORDER_CONSTANT},
                    RemapCase{CV_8UC1, cv::INTER_NEAREST, cv::BORDER_REPLICATE},
                    RemapCase{CV_8UC4, cv::INTER_LINEAR, cv::BORDER_CONSTANT},
                    RemapCase{CV_32FC1, cv::INTER_LINEAR, cv::BORDER_REPLICATE}));

// Refused inputs: an empty source, 64-bit maps, maps of different sizes, cubic interpolation and a
// reflect border.
TEST(Remap, RejectsWhatTheDeviceCannotDo) {
  lc::GpuMat src(cv::Size(8, 8), CV_8UC3, cv::Scalar::all(1)), dst;
  lc::GpuMat map(cv::Size(8, 8), CV_32FC1, cv::Scalar::all(1));
  lc::GpuMat map64(cv::Size(8, 8), CV_64FC1, cv::Scalar::all(1));
  lc::GpuMat other(cv::Size(4, 8), CV_32FC1, cv::Scalar::all(1));
  EXPECT_THROW(lc::remap(lc::GpuMat(), dst, map, map, cv::INTER_LINEAR), cv::Exception);
  EXPECT_THROW(lc::remap(src, dst, map64, map64, cv::INTER_LINEAR), cv::Exception);
  EXPECT_THROW(lc::remap(src, dst, map, other, cv::INTER_LINEAR), cv::Exception);
  EXPECT_THROW(lc::remap(src, dst, map, map, cv::INTER_CUBIC), cv::Exception);
  EXPECT_THROW(lc::remap(src, dst, map, map, cv::INTER_LINEAR, cv::BORDER_REFLECT), cv::Exception);
  // In place: the result is still the remap of the original.
  lc::GpuMat same = src;
  // Source and destination are the same header; the call must complete and keep the 8x8 size.
  lc::remap(same, same, map, map, cv::INTER_LINEAR);
  EXPECT_EQ(same.size(), cv::Size(8, 8));
}

TEST(CvtColor, HostAndKernelEqualOpenCV) {
  const cv::Mat bgr = lwtest::sceneImage(cv::Size(97, 61));
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  // The destination type is needed because the kernel call writes into an image allocated
  // beforehand.
  struct Case {
    int code;
    cv::Mat src;
    int dst_type;
  };
  for (const Case& c : {Case{cv::COLOR_RGBA2BGR, rgba, CV_8UC3}, Case{cv::COLOR_BGR2RGBA, bgr, CV_8UC4},
                        Case{cv::COLOR_BGR2GRAY, bgr, CV_8UC1}}) {
    cv::Mat expected;
    cv::cvtColor(c.src, expected, c.code);
    lc::GpuMat g(c.src), out;
    lc::cvtColor(g, out, c.code);
    EXPECT_EQ(maxAbsDiff(download(out), expected), 0) << c.code;
    lc::GpuMat k(c.src.size(), c.dst_type);
    lc::kernels::cvtColor(g, k, c.code, lc::Stream::Null());
    EXPECT_EQ(maxAbsDiff(download(k), expected), 0) << c.code;
  }
  lc::GpuMat out;
  // RGBA2BGR needs four channels but bgr has three, and BGR2HSV is not a supported code; both
  // throw.
  EXPECT_THROW(lc::cvtColor(lc::GpuMat(bgr), out, cv::COLOR_RGBA2BGR), cv::Exception);  // 3 channels in
  EXPECT_THROW(lc::cvtColor(lc::GpuMat(bgr), out, cv::COLOR_BGR2HSV), cv::Exception);
}

TEST(Kernels, CopySetConvertOnTheCpuLauncherEqualOpenCV) {
  const cv::Mat src = randomMat(cv::Size(45, 21), CV_8UC3, 5);
  cv::Mat mask(21, 45, CV_8UC1, cv::Scalar(0));
  cv::rectangle(mask, cv::Rect(3, 2, 30, 9), cv::Scalar(255), -1);
  lc::GpuMat gsrc(src), gmask(mask);

  lc::GpuMat dst(src.size(), CV_8UC3, cv::Scalar::all(7));
  lc::kernels::copyMasked(gsrc, dst, gmask, lc::Stream::Null());
  cv::Mat expected(src.size(), CV_8UC3, cv::Scalar::all(7));
  src.copyTo(expected, mask);
  EXPECT_EQ(maxAbsDiff(download(dst), expected), 0);

  lc::GpuMat set = gsrc.clone();
  // The scalar lies outside the 8-bit range (300 and -4), so the kernel must saturate and round
  // exactly as OpenCV's masked setTo does.
  lc::kernels::setTo(set, cv::Scalar(300, -4, 17.5), &gmask, lc::Stream::Null());
  expected = src.clone();
  expected.setTo(cv::Scalar(300, -4, 17.5), mask);
  EXPECT_EQ(maxAbsDiff(download(set), expected), 0);

  for (int dtype : {CV_32FC3, CV_16SC3, CV_8UC3, CV_64FC3}) {
    lc::GpuMat conv(src.size(), dtype);
    // The same alpha and beta across four depths, including 64-bit float, each within 1e-4 of
    // OpenCV.
    lc::kernels::convert(gsrc, conv, 1.37, -30.5, lc::Stream::Null());
    src.convertTo(expected, dtype, 1.37, -30.5);
    EXPECT_LE(maxAbsDiff(download(conv), expected), 1e-4) << dtype;
  }
}

// ------------------------------------------------------------------------------ streams, host memory
TEST(HostMem, AsynchronousRoundTripThroughPageLockedMemory) {
  const cv::Mat scene = lwtest::sceneImage(cv::Size(97, 61));
  // Copies the scene into page-locked memory of the same size.
  lc::HostMem pinned(scene);
  EXPECT_EQ(pinned.size(), scene.size());
  cv::Mat header = pinned.createMatHeader();
  EXPECT_EQ(header.data, pinned.data);  // a header, not a copy
  EXPECT_EQ(maxAbsDiff(header, scene), 0);

  lc::Stream stream;
  // Recorded after both copies were queued, so waiting on the event covers the upload and the
  // download.
  lc::Event done(lc::Event::DISABLE_TIMING);
  lc::GpuMat g;
  lc::upload(pinned, g, stream);
  lc::HostMem back;
  // Queued on the same stream, the download runs after the upload.
  lc::download(g, back, stream);
  done.record(stream);
  done.waitForCompletion();
  EXPECT_TRUE(done.queryIfComplete());
  EXPECT_TRUE(stream.queryIfComplete());
  EXPECT_EQ(maxAbsDiff(back.createMatHeader(), scene), 0);

  // A later stream waits for the event; its copy sees the first stream's result.
  lc::Stream other;
  // Work queued on the other stream after this wait starts only after the event, so the copy reads
  // the uploaded image.
  other.waitEvent(done);
  lc::GpuMat copy;
  g.copyTo(copy, other);
  other.waitForCompletion();
  EXPECT_EQ(maxAbsDiff(download(copy), scene), 0);
}

TEST(HostMem, SharedMemoryHasADeviceViewAndPageLockedHasNot) {
  // SHARED memory is visible to the device, so it can hand out a GpuMat header over the same
  // bytes.
  lc::HostMem shared(cv::Size(16, 8), CV_8UC3, lc::HostMem::SHARED);
  shared.createMatHeader().setTo(cv::Scalar(1, 2, 3));
  ASSERT_TRUE(lc::HostMem::canMapHostMemory());  // host RAM is device memory off the cuda backend
  lc::GpuMat view = shared.createGpuMatHeader();
  EXPECT_EQ(view.refcount(), 0);  // memory owned by the HostMem
  // A write through the device view shows up in the host header, e.g. at row 3, column 5.
  view.setTo(cv::Scalar(7, 8, 9));
  EXPECT_EQ(shared.createMatHeader().at<cv::Vec3b>(3, 5), cv::Vec3b(7, 8, 9));

  lc::HostMem locked(cv::Size(16, 8), CV_8UC3);
  // Plain page-locked memory has no device view, so asking for one throws.
  EXPECT_THROW(locked.createGpuMatHeader(), cv::Exception);
  lc::HostMem empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.createMatHeader().empty());
}
