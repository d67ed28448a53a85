// lumaweavestitch in real pipelines: decoded videos of the synthetic rig stitched frame for frame
// as the library stitches them, timing carried over, size changes, inputs that end or stall,
// and bad input that must end the pipeline with a clear error.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "gst_harness.hpp"
#include "hostmem_allocator.hpp"
#include "support/watchdog.hpp"

using namespace std::chrono_literals;
using lwgsttest::Pipeline;
using lwgsttest::RigVideos;
using lwgsttest::RunResult;

namespace {

// Small frames and few pairs keep each pipeline run short. Every test shares this rig.
const cv::Size kSize(320, 180);
constexpr int kPairs = 8;

const RigVideos& videos() {
  // Built once on first use, as a function-local static, and shared by all tests in the process.
  static const RigVideos v(kSize, kPairs, "gst_videos");
  return v;
}

// A settings document that names all three seamless stages (the element's "seamless" property
// switches them on).
std::string seamlessSettings(const RigVideos& v) {
  // Passed to the element as a file path by StitchVideos and used with the seamless property. The
  // element and the reference stitch then read the same document.
  return "{\"cameras_info\": \"" + v.info_path + "\", \"cameras_calib\": \"" + v.params_path +
         "\", \"expos_comp_mode\": \"gain_blocks\", \"expos_comp_scale\": 0.5, \"expos_comp_interval\": 3,"
         " \"seam_find_mode\": \"gc_color\", \"seamFindScale\": 0.5, \"seamFindTermCost\": 10000,"
         " \"seamFindBadPenalty\": 2000, \"blending_mode\": \"multiband\", \"seamFindMargin\": 40, \"num_bands\": 3}";
}

std::string decoded(const std::string& path, const std::string& format, int i) {
  const std::string n = std::to_string(i);
  // The tee sends each decoded frame both to the element's sink pad n and to appsink "in<n>". The
  // test thereby sees exactly the frames the element stitched, for the reference stitch and for
  // the expected timestamps.
  return "filesrc location=" + path + " ! avidemux ! jpegdec ! videoconvert ! video/x-raw,format=" + format +
         " ! tee name=t" + n + " ! queue ! s.sink_" + n + "  t" + n + ". ! queue ! appsink name=in" + n + "  ";
}

// Pushes raw frames into appsrcs a0/a1 of a pipeline.
void pushFrame(GstElement* appsrc, const cv::Mat& bgr, GstClockTime pts, GstClockTime duration) {
  const size_t row = bgr.cols * 3;
  // Rows are rounded up to a multiple of 4 bytes. Example: 161 pixels take 483 bytes, padded to
  // 484; kSize's 960-byte rows need no padding.
  const size_t stride = (row + 3) & ~size_t(3);  // GStreamer's default for BGR rows
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, stride * bgr.rows, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (int y = 0; y < bgr.rows; ++y) std::memcpy(map.data + y * stride, bgr.ptr(y), row);
  gst_buffer_unmap(buffer, &map);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer), GST_FLOW_OK);
}

GstCaps* bgrCaps(cv::Size size) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT, size.width, "height",
                             G_TYPE_INT, size.height, "framerate", GST_TYPE_FRACTION, 25, 1, nullptr);
}

// 40 ms, one frame at the 25/1 rate that bgrCaps announces.
const GstClockTime kFrame = GST_SECOND / 25;

// The settings go in as the JSON text itself (set on the element, not through the description).
std::string appsrcs() {
  // The element gets no settings in the description; callers set the JSON text as a property
  // before playing, which exercises the inline-text branch.
  return "appsrc name=a0 format=time ! s.sink_0  appsrc name=a1 format=time ! s.sink_1  "
         "lumaweavestitch name=s ! appsink name=out";
}

// The element set up from the rig's settings text, and both appsrcs for frames of kSize.
void fixedSizeSources(const Pipeline& pipeline, const RigVideos& v, bool async, GstElement* src[2]) {
  g_object_set(pipeline.byName("s"), "settings", v.settings_text.c_str(), "async", async, nullptr);
  for (int i = 0; i < 2; ++i) {
    src[i] = pipeline.byName("a" + std::to_string(i));
    GstCaps* caps = bgrCaps(kSize);
    // A max-buffers of 0 lifts appsrc's buffer-count limit, so the test can push every frame
    // before the element consumes any.
    g_object_set(src[i], "caps", caps, "max-buffers", (guint64)0, nullptr);
    gst_caps_unref(caps);
  }
}

std::string writeFile(const std::string& path, const std::string& text) {
  // Returns the path so that a call can both write the file and name it in a pipeline description.
  std::ofstream(path) << text;
  return path;
}

}  // namespace

// ---- decoded videos, stitched as the library stitches them ----

struct VideoCase {
  const char* name;
  const char* format;      // of the decoded frames fed to the element
  const char* properties;  // of the element
  // Chooses seamlessSettings over the rig's plain settings text.
  bool seamless_document;
};

// Named by their name (gtest would otherwise print the bytes, padding included).
std::ostream& operator<<(std::ostream& o, const VideoCase& c) { return o << c.name; }

class StitchVideos : public testing::TestWithParam<VideoCase> {};

// Every output frame must match the library's own stitch of the same decoded pair exactly (maximum
// difference 0). It must also keep the input's format and carry in0's PTS and duration.
TEST_P(StitchVideos, EveryFrameIsTheLibrarysStitchWithItsTimestamp) {
  lwtest::Watchdog watchdog(120s, "StitchVideos");
  const VideoCase& c = GetParam();
  const RigVideos& v = videos();
  const std::string settings = c.seamless_document ? seamlessSettings(v) : v.settings_text;
  // The settings go in as a file path, exercising the file branch of the settings value.
  const std::string path = writeFile(v.dir + "/" + c.name + ".json", settings);
  Pipeline pipeline(decoded(v.left_video, c.format, 0) + decoded(v.right_video, c.format, 1) +
                    "lumaweavestitch name=s settings=" + path + " " + c.properties + " ! appsink name=out");
  ASSERT_TRUE(pipeline.get()) << pipeline.parseError();
  const RunResult r = pipeline.run(60s);
  ASSERT_TRUE(r.eos) << r.error;
  const auto& in0 = r.frames.at("in0");
  const auto& in1 = r.frames.at("in1");
  const auto& out = r.frames.at("out");
  ASSERT_EQ(in0.size(), (size_t)kPairs);
  ASSERT_EQ(in1.size(), (size_t)kPairs);
  ASSERT_EQ(out.size(), (size_t)kPairs);

  lumaweave::LiveStitcher::Settings s(settings);
  const std::string props = c.properties;
  // The reference stitcher gets the same switches the element got through its properties; the
  // document alone would not turn them on.
  s.seamless = props.find("seamless=true") != std::string::npos;
  s.fused_warping = props.find("fused=true") != std::string::npos;
  std::vector<std::vector<cv::Mat>> pairs;
  // The reference stitch uses the frames the appsinks recorded, so decoding differences cannot
  // affect the comparison.
  for (int k = 0; k < kPairs; ++k) pairs.push_back({lwgsttest::toBgr(in0[k]), lwgsttest::toBgr(in1[k])});
  const std::vector<cv::Mat> expected = lwgsttest::libraryStitch(s, pairs);

  for (int k = 0; k < kPairs; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_EQ(out[k].format, c.format);
    EXPECT_EQ(lwgsttest::maxDiff(lwgsttest::toBgr(out[k]), expected[k]), 0.0);
    EXPECT_EQ(out[k].pts, in0[k].pts);
    EXPECT_EQ(out[k].duration, in0[k].duration);
  }
  // Consecutive outputs are one 25 fps frame (40 ms) apart.
  EXPECT_EQ(out[1].pts - out[0].pts, GST_SECOND / 25);
}

INSTANTIATE_TEST_SUITE_P(
    Element, StitchVideos,
    testing::Values(VideoCase{"Bgr", "BGR", "", false}, VideoCase{"Rgba", "RGBA", "", false},
                    VideoCase{"Bgrx", "BGRx", "", false}, VideoCase{"Fused", "BGR", "fused=true", false},
                    VideoCase{"Seamless", "BGR", "seamless=true", true},
                    VideoCase{"AsyncBgr", "BGR", "async=true", false},
                    VideoCase{"AsyncRgba", "RGBA", "async=true", false},
                    VideoCase{"AsyncSeamless", "BGR", "async=true seamless=true", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- frames pushed by the test ----

class ElementStream : public testing::TestWithParam<bool> {};

// Three pairs at kSize, then three at half size (160x90) after new caps on both sources. All six
// must come out, each equal to the library's stitch of what was sent and stamped k times 40 ms.
// Runs in both sync and async mode.
TEST_P(ElementStream, ANewInputSizeReprepares) {
  lwtest::Watchdog watchdog(60s, "ANewInputSizeReprepares");
  const RigVideos& v = videos();
  const cv::Size half(kSize.width / 2, kSize.height / 2);
  Pipeline pipeline(appsrcs());
  g_object_set(pipeline.byName("s"), "settings", v.settings_text.c_str(), "async", GetParam(), nullptr);
  GstElement* src[2] = {pipeline.byName("a0"), pipeline.byName("a1")};
  std::vector<std::vector<cv::Mat>> sent;
  ASSERT_TRUE(pipeline.play());
  for (int k = 0; k < 6; ++k) {
    const bool small = k >= 3;
    std::vector<cv::Mat> pair(2);
    for (int i = 0; i < 2; ++i) {
      // Caps change only at the first frame of each size, which makes frame 3 the one that forces
      // a new prepare.
      if (k == 0 || k == 3) {
        GstCaps* caps = bgrCaps(small ? half : kSize);
        gst_app_src_set_caps(GST_APP_SRC(src[i]), caps);
        gst_caps_unref(caps);
      }
      if (small) cv::resize(v.pairs[k][i], pair[i], half, 0, 0, cv::INTER_AREA);
      else pair[i] = v.pairs[k][i];
      pushFrame(src[i], pair[i], k * kFrame, kFrame);
    }
    sent.push_back(pair);
  }
  for (GstElement* a : src) gst_app_src_end_of_stream(GST_APP_SRC(a));
  RunResult r;
  ASSERT_TRUE(pipeline.poll(r, 30s));
  ASSERT_TRUE(r.eos) << r.error;
  ASSERT_TRUE(pipeline.stop(r));
  const auto& out = r.frames["out"];
  ASSERT_EQ(out.size(), 6u);
  lumaweave::LiveStitcher::Settings s(v.settings_text);
  const std::vector<cv::Mat> expected = lwgsttest::libraryStitch(s, sent);
  // Confirms that the two input sizes really give different output sizes, so the test does cover a
  // renegotiated output.
  EXPECT_NE(expected[0].size(), expected[3].size());
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(lwgsttest::maxDiff(out[k].image, expected[k]), 0.0) << "frame " << k;
    EXPECT_EQ(out[k].pts, k * kFrame);
  }
}

// Once camera 1 ends after three pairs, camera 0's frames 3 to 5 have no partner. The stream must
// still reach EOS with exactly three stitched frames.
TEST_P(ElementStream, OneInputEndingEarlyEndsTheStream) {
  lwtest::Watchdog watchdog(60s, "OneInputEndingEarlyEndsTheStream");
  const RigVideos& v = videos();
  Pipeline pipeline(appsrcs());
  GstElement* src[2];
  fixedSizeSources(pipeline, v, GetParam(), src);
  ASSERT_TRUE(pipeline.play());
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 2; ++i) pushFrame(src[i], v.pairs[k][i], k * kFrame, kFrame);
  gst_app_src_end_of_stream(GST_APP_SRC(src[1]));
  for (int k = 3; k < 6; ++k) pushFrame(src[0], v.pairs[k][0], k * kFrame, kFrame);
  RunResult r;
  ASSERT_TRUE(pipeline.poll(r, 20s));
  EXPECT_TRUE(r.eos) << r.error;
  ASSERT_TRUE(pipeline.stop(r));
  EXPECT_EQ(r.frames["out"].size(), 3u);
}

// Camera 0 sends frames 0, 1, 2, 3, 5 and camera 1 sends 0, 3, 4, 5. Only 0, 3 and 5 pair up,
// giving three outputs. Camera 0's 1 and 2 and camera 1's 4 are dropped, a count of 3.
TEST_P(ElementStream, FramesWithoutPartnerAreDroppedAndCounted) {
  lwtest::Watchdog watchdog(60s, "FramesWithoutPartnerAreDroppedAndCounted");
  const RigVideos& v = videos();
  Pipeline pipeline(appsrcs());
  GstElement* s = pipeline.byName("s");
  GstElement* src[2];
  fixedSizeSources(pipeline, v, GetParam(), src);
  ASSERT_TRUE(pipeline.play());
  // Camera 1 misses frames 1 and 2; camera 0 misses frame 4.
  for (int k = 0; k < 6; ++k) {
    if (k != 4) pushFrame(src[0], v.pairs[k][0], k * kFrame, kFrame);
    if (k != 1 && k != 2) pushFrame(src[1], v.pairs[k][1], k * kFrame, kFrame);
  }
  for (GstElement* a : src) gst_app_src_end_of_stream(GST_APP_SRC(a));
  RunResult r;
  ASSERT_TRUE(pipeline.poll(r, 20s));
  EXPECT_TRUE(r.eos) << r.error;
  guint64 drops = 0;
  // The counter is read before stop, while the element still holds it.
  g_object_get(s, "drop-count", &drops, nullptr);
  ASSERT_TRUE(pipeline.stop(r));
  const auto& out = r.frames["out"];
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(drops, 3u);
  const GstClockTime stamps[] = {0, 3 * kFrame, 5 * kFrame};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k].pts, stamps[k]);
}

INSTANTIATE_TEST_SUITE_P(Element, ElementStream, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Async" : "Sync"); });

// ---- live sources ----

std::string liveSource(int i, cv::Size size) {
  // A live 50 fps source behind a named valve, so the test can stall one camera without ending its
  // stream.
  return "videotestsrc is-live=true pattern=ball ! video/x-raw,format=BGR,width=" + std::to_string(size.width) +
         ",height=" + std::to_string(size.height) + ",framerate=50/1 ! valve name=v" + std::to_string(i) +
         " ! s.sink_" + std::to_string(i) + "  ";
}

TEST(ElementLive, AStalledInputNeitherBlocksTheOtherNorTheShutdown) {
  lwtest::Watchdog watchdog(60s, "AStalledInput");
  const RigVideos& v = videos();
  Pipeline pipeline(liveSource(0, kSize) + liveSource(1, kSize) + "lumaweavestitch name=s settings=" +
                    v.settings_path + " ! appsink name=out");
  GstElement* s = pipeline.byName("s");
  ASSERT_TRUE(pipeline.play());
  RunResult r;
  auto waitFor = [&](auto done) {
    // Polls up to 100 times at 50 ms, about 5 s, and returns the final state of the condition.
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return pipeline.count("out") >= 5; }));
  // A 1 ms poll that returns false means nothing has ended the pipeline yet, neither an error nor
  // EOS.
  EXPECT_FALSE(pipeline.poll(r, 1ms)) << r.error;

  g_object_set(pipeline.byName("v1"), "drop", TRUE, nullptr);  // camera 1 stalls
  std::this_thread::sleep_for(200ms);
  const size_t during = pipeline.count("out");
  guint64 drops_before = 0, drops_after = 0;
  g_object_get(s, "drop-count", &drops_before, nullptr);
  std::this_thread::sleep_for(500ms);
  g_object_get(s, "drop-count", &drops_after, nullptr);
  // At 50 fps camera 0 sends about 25 frames in 500 ms. At least 10 must be counted as dropped,
  // which shows that the stalled partner does not block it.
  EXPECT_GE(drops_after, drops_before + 10) << "camera 0's frames must keep flowing (and be dropped)";
  // While camera 1 is stalled at most one more stitched frame may appear, for a pair already under
  // way at the stall.
  EXPECT_LE(pipeline.count("out"), during + 1);

  g_object_set(pipeline.byName("v1"), "drop", FALSE, nullptr);  // and comes back
  ASSERT_TRUE(waitFor([&] { return pipeline.count("out") >= during + 5; }));
  EXPECT_FALSE(pipeline.poll(r, 1ms)) << r.error;

  g_object_set(pipeline.byName("v1"), "drop", TRUE, nullptr);  // stops while stalled
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  // Stopping must finish within a second, even with one input stalled.
  EXPECT_TRUE(pipeline.stop(r));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

TEST(ElementLive, UpstreamWritesIntoPageLockedFrames) {
  lwtest::Watchdog watchdog(60s, "PageLockedFrames");
  const RigVideos& v = videos();
  Pipeline pipeline("videotestsrc num-buffers=3 ! video/x-raw,format=BGR,width=320,height=180 ! s.sink_0  "
                    "videotestsrc num-buffers=3 ! video/x-raw,format=BGR,width=320,height=180 ! s.sink_1  "
                    "lumaweavestitch name=s settings=" + v.settings_path + " ! appsink name=out");
  int counts[2] = {0, 0};  // page-locked, other
  GstPad* pad = gst_element_get_static_pad(pipeline.byName("s"), "sink_1");
  ASSERT_TRUE(pad);
  // Counts, for every buffer arriving on sink_1, whether its first memory block is page-locked.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* counts = static_cast<int*>(data);
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        ++counts[lwgst_is_hostmem(gst_buffer_peek_memory(b, 0)) ? 0 : 1];
        return GST_PAD_PROBE_OK;
      },
      counts, nullptr);
  gst_object_unref(pad);
  const RunResult r = pipeline.run(20s);
  ASSERT_TRUE(r.eos) << r.error;
  EXPECT_EQ(r.frames.at("out").size(), 3u);
  // All three frames must come from the page-locked pool the element proposed upstream, and none
  // from other memory.
  EXPECT_EQ(counts[0], 3);
  EXPECT_EQ(counts[1], 0);
}

// ---- bad input: an error on the bus naming the cause, within a second ----

struct BadCase {
  const char* name;
  std::string (*pipeline)(const RigVideos&, const std::string& dir);
  const char* expected;  // in the error text
};

std::string bgr(int i, int w, int h) {
  return "videotestsrc ! video/x-raw,format=BGR,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
         " ! s.sink_" + std::to_string(i) + "  ";
}

std::string withSettings(const std::string& path) {
  return bgr(0, 320, 180) + bgr(1, 320, 180) + "lumaweavestitch name=s settings=" + path + " ! fakesink";
}

std::ostream& operator<<(std::ostream& o, const BadCase& c) { return o << c.name; }

class BadInput : public testing::TestWithParam<BadCase> {};

// Each bad description must put an error on the bus within a second, naming the expected cause.
// The pipeline must not reach EOS and must stop within a second. A description that fails to parse
// is judged by its parse error instead.
TEST_P(BadInput, StopsThePipelineWithAClearError) {
  lwtest::Watchdog watchdog(30s, "BadInput");
  const RigVideos& v = videos();
  const std::string dir = v.dir + "/bad";
  std::filesystem::create_directories(dir);
  const std::string description = GetParam().pipeline(v, dir);
  Pipeline pipeline(description);
  RunResult r;
  if (!pipeline.get() || !pipeline.parseError().empty()) {
    r.error = pipeline.parseError();
  } else {
    const auto start = std::chrono::steady_clock::now();
    const bool started = pipeline.play();
    if (GstElement* bad = pipeline.byName("bad")) {
      // A frame in a format the element does not take.
      GstBuffer* frame = gst_buffer_new_allocate(nullptr, 320 * 180 * 3 / 2, nullptr);
      gst_buffer_memset(frame, 0, 128, 320 * 180 * 3 / 2);
      GST_BUFFER_PTS(frame) = 0;
      gst_app_src_push_buffer(GST_APP_SRC(bad), frame);
    }
    ASSERT_TRUE(pipeline.poll(r, 5s)) << "no error on the bus";
    EXPECT_LT(r.error_after_s, 1.0) << r.error;
    EXPECT_FALSE(r.eos);
    EXPECT_TRUE(pipeline.stop(r));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    (void)started;
  }
  // The expected text only has to appear somewhere in the error message.
  EXPECT_NE(r.error.find(GetParam().expected), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    Element, BadInput,
    testing::Values(
        BadCase{"MissingSettingsFile",
                [](const RigVideos&, const std::string& dir) { return withSettings(dir + "/none.json"); },
                "cannot read the settings file"},
        BadCase{"SettingsNotJson", [](const RigVideos&, const std::string& dir) {
                  // Truncated JSON that stops after a key, so the document fails to load.
                  return withSettings(writeFile(dir + "/broken.json", "{ \"cameras_calib\": "));
                },
                "the settings do not load"},
        BadCase{"DamagedCameraParams",
                [](const RigVideos& v, const std::string& dir) {
                  // A YAML sequence left unclosed; the error must name this file's path.
                  std::ofstream(dir + "/params.yml") << "%YAML:1.0\ncamera_0: [1, 2\n";
                  return withSettings(writeFile(dir + "/s1.json", "{\"cameras_info\": \"" + v.info_path +
                                                                      "\", \"cameras_calib\": \"" + dir + "/params.yml\"}"));
                },
                "bad/params.yml"},  // the file, named in the library's reason
        BadCase{"DamagedCameraInfo",
                [](const RigVideos& v, const std::string& dir) {
                  // Camera info JSON cut off inside an array.
                  std::ofstream(dir + "/info.json") << "{\"camera_matrix\": [1, 2";
                  return withSettings(writeFile(dir + "/s2.json", "{\"cameras_info\": \"" + dir +
                                                                      "/info.json\", \"cameras_calib\": \"" + v.params_path + "\"}"));
                },
                "Failed loading camera info"},
        BadCase{"InputsOfDifferentSizes",
                [](const RigVideos& v, const std::string&) {
                  // Equal formats but different sizes on the two inputs must be refused.
                  return bgr(0, 320, 180) + bgr(1, 640, 360) + "lumaweavestitch name=s settings=" + v.settings_path +
                         " ! fakesink";
                },
                "differ in size"},
        BadCase{"UnsupportedFormat",
                [](const RigVideos& v, const std::string&) {
                  // I420 on sink_0 must fail caps negotiation, which the bus reports as
                  // not-negotiated.
                  return std::string("appsrc name=bad format=time caps=video/x-raw,format=I420,width=320,height=180,framerate=25/1 ! "
                                     "s.sink_0  ") +
                         bgr(1, 320, 180) + "lumaweavestitch name=s settings=" + v.settings_path + " ! fakesink";
                },
                "not-negotiated"}),
    [](const auto& info) { return std::string(info.param.name); });

int main(int argc, char** argv) {
  // GStreamer is initialised first and removes its own options from argv before gtest parses the
  // rest.
  gst_init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
