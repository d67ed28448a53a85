/*
 * Checks that free-form diagnostics (LW_OUT, LW_ERR) and severity records (LOG*) go either to the
 * console or to a host-installed message sink. With no sink, diagnostics print verbatim, LW_OUT on
 * stdout and LW_ERR on stderr. set_message_sink installs a callback that receives each as a
 * Message instead and returns the sink it replaced; nullptr restores the console. Collector is a
 * test sink that stores copies under a mutex and removes itself on destruction, and the fixture
 * clears the sink and resets the threshold after each test. Further tests cover chaining, throwing
 * or reentrant sinks, concurrent swaps, and calibrator messages.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "logging/log.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/logging.hpp"

namespace lumaweave {
namespace {

// Collects every message handed to it; restores the default sink when it goes.
class Collector {
 public:
  Collector() {
    set_message_sink([this](const Message& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A null function pointer is stored as "" so later reads with EXPECT_STREQ never meet null;
      // the lock serialises deliveries coming from several threads.
      messages_.push_back({m.kind, m.severity, m.function ? m.function : "", m.line, m.text});
    });
  }
  ~Collector() { set_message_sink(nullptr); }

  // Returns a copy taken under the lock, so a test can read it while other threads may still be
  // delivering.
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Joins only the diagnostic texts in arrival order, skipping records, so tests can search them
  // as one string.
  std::string diagnostics() {
    std::string text;
    for (const Message& m : messages())
      if (m.kind == Message::Kind::diagnostic) text += m.text;
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};

class MessageSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { set_max_severity(Severity::warning); }
  void TearDown() override {
    set_message_sink(nullptr);
    set_max_severity(Severity::warning);
  }
};

TEST_F(MessageSinkTest, DefaultPrintsDiagnosticsAsTheyStand) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  LW_OUT << "Found matches: " << 12 << std::endl;
  LW_OUT << "size " << cv::Size(640, 480) << "\n" << "two lines" << std::endl;
  // Text without a newline joins the next diagnostic on the console: these two statements print
  // the single line "no newline, then one\n".
  LW_OUT << "no newline, ";
  LW_OUT << "then one\n";
  // LW_ERR goes to stderr, while the LW_OUT lines above go to stdout.
  LW_ERR << "Empty image #" << 1 << std::endl;
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("Found matches: 12\nsize [640 x 480]\ntwo lines\nno newline, then one\n", out);
  EXPECT_EQ("Empty image #1\n", err);
}

TEST_F(MessageSinkTest, SinkReceivesDiagnosticsAndRecordsInsteadOfTheConsole) {
  Collector collector;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  LW_OUT << "Refined matches: " << 7 << std::endl;
  // As the checks below show, LW_OUT arrives with severity info and LW_ERR with error, each
  // statement as one message that includes its newline.
  LW_ERR << "Stitching failed: x" << std::endl;
  const int line = __LINE__ + 1;
  LOGE << "frame " << 3 << " refused {}";
  // Info is above the warning threshold, so this record never reaches the sink; that is why three
  // messages are expected, not four.
  LOGI << "below the threshold";
  // With a sink installed, neither stream receives anything.
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

  const auto messages = collector.messages();
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ(Message::Kind::diagnostic, messages[0].kind);
  EXPECT_EQ(Severity::info, messages[0].severity);
  EXPECT_EQ("Refined matches: 7\n", messages[0].text);
  EXPECT_EQ(Severity::error, messages[1].severity);
  EXPECT_EQ("Stitching failed: x\n", messages[1].text);
  EXPECT_EQ(Message::Kind::record, messages[2].kind);
  EXPECT_EQ(Severity::error, messages[2].severity);
  EXPECT_STREQ("TestBody", messages[2].function);
  EXPECT_EQ(line, messages[2].line);
  EXPECT_EQ("frame 3 refused {}", messages[2].text);
}

TEST_F(MessageSinkTest, ReplacingReturnsThePreviousSinkAndEmptyRestoresTheConsole) {
  int first = 0;
  // No sink is installed at this point, so the returned previous sink is empty.
  EXPECT_FALSE(set_message_sink([&](const Message&) { ++first; }));
  MessageSink previous = set_message_sink([](const Message&) {});
  ASSERT_TRUE(previous);
  // Calling the returned callback runs the first lambda directly, which proves the replaced sink
  // itself was handed back.
  previous(Message{Message::Kind::diagnostic, Severity::info, "", 0, "x\n"});
  EXPECT_EQ(1, first);

  // Chaining to the default keeps the console text while the host looks at it too.
  std::string seen;
  set_message_sink([&](const Message& m) {
    seen += m.text;
    // write_default_message prints the way the console would, so the host sees the text and the
    // console still shows it.
    write_default_message(m);
  });
  ::testing::internal::CaptureStdout();
  LW_OUT << "chained" << std::endl;
  EXPECT_EQ("chained\n", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ("chained\n", seen);

  // Returns a non-empty sink because the chained one was still installed.
  EXPECT_TRUE(set_message_sink(nullptr));
  ::testing::internal::CaptureStdout();
  LW_OUT << "back on the console" << std::endl;
  EXPECT_EQ("back on the console\n", ::testing::internal::GetCapturedStdout());
}

TEST_F(MessageSinkTest, ThrowingOrLoggingSinkDoesNotHurtTheCaller) {
  set_message_sink([](const Message&) { throw std::runtime_error("sink down"); });
  // A sink that throws must not pass the exception on to the writer; both messages are simply
  // lost.
  EXPECT_NO_THROW(LW_OUT << "lost" << std::endl);
  EXPECT_NO_THROW(LOGE << "lost too");

  // A sink that writes through the library again (a wrapper that reports its own trouble)
  // and one that swaps the sink from inside must not deadlock.
  std::atomic<int> depth{0}, calls{0};
  set_message_sink([&](const Message&) {
    ++calls;
    // The depth guard lets the sink write once from inside itself, so the outer message plus the
    // nested one give two calls; without it the nested write would recurse without end.
    if (depth++ == 0) LW_OUT << "from inside the sink" << std::endl;
    --depth;
  });
  LW_OUT << "outer" << std::endl;
  EXPECT_EQ(2, calls.load());
  // A sink that replaces itself while it is being called must neither deadlock nor break the
  // write.
  set_message_sink([](const Message&) { set_message_sink([](const Message&) {}); });
  LW_OUT << "swap" << std::endl;
}

TEST_F(MessageSinkTest, ConcurrentWritersAndSinkChangesLoseNothingAndKeepMessagesWhole) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  std::atomic<int> received{0};
  std::atomic<bool> torn{false};
  auto counting = [&](const Message& m) {
    // Any text other than the full statement means the pieces of one statement arrived split, or
    // mixed with another thread's.
    if (m.text != "thread message end\n") torn = true;
    ++received;
  };
  set_message_sink(counting);
  std::atomic<bool> stop{false};
  // The swapper keeps reinstalling the same sink while 4 writers send 300 messages each; all 1200
  // must arrive exactly once.
  std::thread swapper([&] {
    while (!stop) set_message_sink(counting);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < kMessages; ++i) LW_OUT << "thread " << "message " << "end" << std::endl;
    });
  for (auto& w : writers) w.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(kThreads * kMessages, received.load());
  EXPECT_FALSE(torn.load());
}

// The reason for a refusal reaches the host, not only the console.
TEST_F(MessageSinkTest, CalibratorRefusalsReachTheSink) {
  // Installed before the calibrator is built, so its refusal messages arrive here as diagnostics.
  Collector collector;
  LiveCalibrator calibrator{LiveCalibrator::Settings(std::string())};
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  // One image gives "Invalid input images number: 1". Two images with an empty id give "Invalid
  // empty frame id!". Estimating with no accepted frame gives the refined-matches message.
  EXPECT_FALSE(calibrator.add_frame({frame}, "a"));
  EXPECT_FALSE(calibrator.add_frame({frame, frame}, ""));
  cv::Mat matches;
  EXPECT_FALSE(calibrator.estimate(matches));
  const std::string text = collector.diagnostics();
  EXPECT_NE(std::string::npos, text.find("Invalid input images number: 1\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Invalid empty frame id!\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Too less refined matches for estimation!\n")) << text;
}

}  // namespace
}  // namespace lumaweave
