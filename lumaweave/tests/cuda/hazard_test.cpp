// The emulated backend's cross-stream hazard checker: work on two streams that touches the same
// buffer without an event, a stream wait or a host wait between them fails here, as it would race
// on a GPU; ordered work passes.
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cuda/hazard.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_blenders.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

using namespace lumaweave;

namespace {

class Hazard : public testing::Test {
 protected:
  void SetUp() override {
    if (cuda::activeBackend() != cuda::Backend::Emulated) GTEST_SKIP() << "the checker runs on the emulated backend";
    was_on = cuda::detail::hazard::enabled();
    cuda::detail::hazard::setEnabled(true);
  }
  void TearDown() override {
    if (cuda::activeBackend() == cuda::Backend::Emulated) cuda::detail::hazard::setEnabled(was_on);
  }
  static std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const cv::Exception& e) {
      return e.err;
    }
    return "";
  }
  bool was_on = false;
};

}  // namespace

TEST_F(Hazard, AnUnorderedCopyFailsNamingBufferStreamsAndOperations) {
  cuda::Stream a, b;
  cuda::GpuMat src(48, 64, CV_8UC3), dst(48, 64, CV_8UC3);
  src.setTo(cv::Scalar(1, 2, 3), a);  // a kernel on stream a
  // 64 BGR pixels a row, rows padded to 64 bytes: 192 x 48 bytes.
  const std::string err = failure([&] { src.copyTo(dst, b); });
  EXPECT_NE(err.find("cross-stream hazard: copy on stream #"), std::string::npos) << err;
  EXPECT_NE(err.find("a CV_8UC3 64x48 image"), std::string::npos) << err;
  EXPECT_NE(err.find("(9216 bytes)"), std::string::npos) << err;
  EXPECT_NE(err.find("that kernel '"), std::string::npos) << err;
  EXPECT_NE(err.find("wrote on stream #"), std::string::npos) << err;

  // Ordered by an event, by a host wait, or on the same stream: no failure.
  cuda::Event done;
  src.setTo(cv::Scalar(4, 5, 6), a);
  done.record(a);
  b.waitEvent(done);
  EXPECT_EQ(failure([&] { src.copyTo(dst, b); }), "");
  src.setTo(cv::Scalar(7, 8, 9), b);
  b.waitForCompletion();
  EXPECT_EQ(failure([&] { src.copyTo(dst, a); }), "");
  EXPECT_EQ(failure([&] { dst.setTo(cv::Scalar::all(0), a); }), "");
  // The null stream is complete on return: later work on any stream is ordered after it.
  cuda::GpuMat dst2(48, 64, CV_8UC3);
  src.setTo(cv::Scalar::all(3));
  EXPECT_EQ(failure([&] { src.copyTo(dst2, b); }), "");
  // A read shared by two streams is no hazard; a later write from the other one is.
  a.waitForCompletion();
  b.waitForCompletion();
  cuda::GpuMat other_a, other_b;
  src.copyTo(other_a, a);
  src.copyTo(other_b, b);
  EXPECT_NE(failure([&] { other_a.copyTo(other_b, b); }), "");
}

TEST_F(Hazard, TheSeamMasksOfAStreamNeedOrderingBeforeTheBlenderReadsThem) {
  const cv::Size size(64, 40);
  std::vector<cuda::GpuMat> masks(2);
  cuda::Stream frame;
  FastMultiBandBlender blender(3, CV_32F);
  masks[0].create(size, CV_8UC1);
  masks[1].create(size, CV_8UC1);
  masks[0].setTo(cv::Scalar::all(255));
  masks[1].setTo(cv::Scalar::all(255));
  blender.prepare({cv::Point(0, 0), cv::Point(0, 0)}, {size, size}, masks);
  // The seam finder's masks written on the frame's stream...
  masks[0].setTo(cv::Scalar::all(0), frame);
  masks[1].setTo(cv::Scalar::all(255), frame);
  // ... read by an update on the calling thread's default stream: the race.
  const std::string err = failure([&] { blender.update(masks); });
  EXPECT_NE(err.find("cross-stream hazard"), std::string::npos) << err;
  EXPECT_NE(err.find("a CV_8UC1 64x40 image"), std::string::npos) << err;
  EXPECT_NE(err.find("the default stream of thread"), std::string::npos) << err;
  // Queued on the frame's stream, the update is ordered after them.
  EXPECT_EQ(failure([&] { blender.update(masks, frame); }), "");
}

TEST_F(Hazard, TheSeamlessFrameOnACallersStreamIsOrdered) {
  lwrig::RigSetup setup;
  setup.frame_size = cv::Size(320, 180);
  setup.distorted = true;
  lwrig::Rig rig(setup);
  const auto files = lwtest::writeRig(rig, "hazard_seamless");
  std::vector<cv::Mat> bgr;
  rig.render(lwtest::sceneImage(), bgr);
  std::string settings = lwtest::settingsJson(files.info_path, files.params_path);
  settings.insert(settings.size() - 1,
                  ", \"seamless\": true, \"expos_comp_mode\": \"gain_blocks\", \"blending_mode\": \"multiband\", "
                  "\"seam_find_mode\": \"gc_color\", \"seamFindMargin\": 60");
  LiveStitcher s{LiveStitcher::Settings(settings)};
  s.prepare(setup.frame_size, false);
  const auto in = lwtest::upload(bgr);
  cuda::Stream stream;
  cuda::GpuMat out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(failure([&] { ASSERT_TRUE(s.process(in, out, stream)); }), "") << "frame " << i;
    stream.waitForCompletion();
  }
}
