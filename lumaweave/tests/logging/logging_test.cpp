/*
 * Checks the logging layer: the numeric values of Severity, its conversions to and from text, and
 * how LOG* records reach stdout. Fixture tests capture stdout through gtest and read it back with
 * stop_capture, which flushes the logger first, and every fixture test runs with the threshold at
 * warning. The tests cover which severities a threshold lets through and that a dropped record
 * never evaluates its operands. They also check that the macros sit correctly inside an unbraced
 * if/else, that message text prints literally, that repeated setup adds no second output, and that
 * records from several threads come out as whole lines.
 */
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "logging/log.hpp"
#include "lumaweave/logging.hpp"

namespace lumaweave {
namespace {

// Splits captured text on '\n' with getline, so a trailing newline adds no empty entry: "a\nb\n"
// gives two lines and "" gives none, which lets tests count records directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test starts at the stitcher's threshold and leaves it there.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_max_severity(Severity::warning); }
  void TearDown() override { set_max_severity(Severity::warning); }

  static std::string stop_capture() {
    // Flushing before reading the capture makes sure a record still held by the logger lands in
    // this capture rather than in a later one.
    flush_log();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST(LogSeverity, ValuesAreTheConventionalOnes) {
  EXPECT_EQ(0, static_cast<int>(Severity::none));
  EXPECT_EQ(1, static_cast<int>(Severity::fatal));
  EXPECT_EQ(2, static_cast<int>(Severity::error));
  EXPECT_EQ(3, static_cast<int>(Severity::warning));
  EXPECT_EQ(4, static_cast<int>(Severity::info));
  EXPECT_EQ(5, static_cast<int>(Severity::debug));
  EXPECT_EQ(6, static_cast<int>(Severity::verbose));
}

// From the cases, only the first character decides, case-insensitively, so "Wx" is warning and
// "verb" is verbose; an unknown letter ("trace"), a leading space, an empty string and nullptr all
// give none.
TEST(LogSeverity, FromStringLooksAtTheFirstLetterOnly) {
  const struct {
    const char* name;
    Severity expected;
  } cases[] = {
      {"WARNING", Severity::warning}, {"warning", Severity::warning}, {"Wx", Severity::warning},
      {"DEBUG", Severity::debug},     {"d", Severity::debug},         {"ERROR", Severity::error},
      {"fatal", Severity::fatal},     {"Info", Severity::info},       {"VERBOSE", Severity::verbose},
      {"verb", Severity::verbose},    {"NONE", Severity::none},       {"trace", Severity::none},
      {"", Severity::none},           {" WARNING", Severity::none},   {nullptr, Severity::none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, severityFromString(c.name)) << (c.name ? c.name : "(null)");
}

TEST(LogSeverity, RecordTags) {
  EXPECT_STREQ("FATAL", severityToString(Severity::fatal));
  EXPECT_STREQ("ERROR", severityToString(Severity::error));
  // Warning and verbose have four-letter tags; the record layout pads each tag to five characters,
  // which is why later tests search for " WARN  [" with two spaces.
  EXPECT_STREQ("WARN", severityToString(Severity::warning));
  EXPECT_STREQ("INFO", severityToString(Severity::info));
  EXPECT_STREQ("DEBUG", severityToString(Severity::debug));
  EXPECT_STREQ("VERB", severityToString(Severity::verbose));
  EXPECT_STREQ("NONE", severityToString(Severity::none));
}

TEST_F(LogTest, SetupPrintsTheLevelAndSetsTheThreshold) {
  // Raising the threshold first means the check below proves that setup lowered it to warning, not
  // that the fixture value was simply left in place.
  set_max_severity(Severity::verbose);
  ::testing::internal::CaptureStdout();
  setup_console_logging("WARNING");
  EXPECT_EQ("Enable console log: WARNING\n", stop_capture());
  EXPECT_EQ(Severity::warning, max_severity());

  ::testing::internal::CaptureStdout();
  setup_console_logging("debug");
  // The announcement echoes the argument as written, so lower-case input prints in lower case.
  EXPECT_EQ("Enable console log: debug\n", stop_capture());
  EXPECT_EQ(Severity::debug, max_severity());
}

TEST_F(LogTest, RecordLayout) {
  ::testing::internal::CaptureStdout();
  // The record is on the next line, and the regex group checked below must equal this number.
  const int line = __LINE__ + 1;
  LOGW << "camera " << 1 << " size " << cv::Size(640, 480) << " roi " << cv::Rect(1, 2, 3, 4);
  const std::string out = stop_capture();
  // Layout: date, time with milliseconds, tag padded to five, a bracketed number, [function@line],
  // then the message. The function reads TestBody because gtest puts a test's body in that method,
  // and cv::Size and cv::Rect print in OpenCV's stream formats.
  const std::regex layout(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARN  \[\d+\] \[TestBody@(\d+)\] )"
      R"(camera 1 size \[640 x 480\] roi \[3 x 4 from \(1, 2\)\]\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, layout)) << out;
  EXPECT_EQ(std::to_string(line), m[1].str());
}

// Threshold warning (3) keeps severities 1 to 3, so fatal, error and warning print in that order,
// while info, debug and verbose (4 to 6) are dropped.
TEST_F(LogTest, WarningThresholdKeepsFatalErrorWarnOnly) {
  setup_console_logging("WARNING");
  ::testing::internal::CaptureStdout();
  LOGF << "f";
  LOGE << "e";
  LOGW << "w";
  LOGI << "i";
  LOGD << "d";
  LOGV << "v";
  const auto lines = lines_of(stop_capture());
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" FATAL [")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(" ERROR [")) << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find(" WARN  [")) << lines[2];
}

TEST_F(LogTest, ThresholdNoneAndVerbose) {
  // At none (0) even fatal (1) is above the threshold, so nothing prints.
  set_max_severity(Severity::none);
  ::testing::internal::CaptureStdout();
  LOGF << "nothing at all";
  EXPECT_EQ("", stop_capture());

  set_max_severity(Severity::verbose);
  ::testing::internal::CaptureStdout();
  LOGD << "d";
  LOGV << "v";
  const auto lines = lines_of(stop_capture());
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" DEBUG [")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(" VERB  [")) << lines[1];
}

TEST_F(LogTest, DroppedRecordDoesNotEvaluateItsValues) {
  int evaluated = 0;
  auto value = [&] { return ++evaluated; };
  // Info (4) is above the warning threshold, so value() must not run here; the warning record
  // below is kept and runs it exactly once.
  LOGI << value();
  EXPECT_EQ(0, evaluated);
  ::testing::internal::CaptureStdout();
  LOGW << value();
  // The capture only keeps the kept record off the console; its text is not checked.
  stop_capture();
  EXPECT_EQ(1, evaluated);
}

TEST_F(LogTest, CallerElseBindsToTheCallersIf) {
  bool else_taken = false;
  ::testing::internal::CaptureStdout();
  if (else_taken) {
    LOGW << "not this";
  } else {
    else_taken = true;
  }
  const bool condition = false;
  bool second_else = false;
  // An unbraced if whose only statement is a log macro: the following else must attach to this if
  // and not to anything inside the macro, or second_else stays false.
  if (condition)
    LOGW << "not this either";
  else
    second_else = true;
  EXPECT_EQ("", stop_capture());
  EXPECT_TRUE(else_taken);
  EXPECT_TRUE(second_else);
}

TEST_F(LogTest, MessageTextIsNotAFormatString) {
  ::testing::internal::CaptureStdout();
  // Braces, %s and {0} would be placeholders to a format-based logger; here they must come out
  // unchanged after the closing bracket of the record prefix.
  LOGW << R"({"cameras_info": "{}"} %s {0})";
  const std::string out = stop_capture();
  EXPECT_NE(std::string::npos, out.find(R"(] {"cameras_info": "{}"} %s {0})" "\n")) << out;
}

TEST_F(LogTest, RepeatedSetupKeepsOneSink) {
  // If each call added another console output, the single record below would print three lines
  // instead of one.
  setup_console_logging("WARNING");
  setup_console_logging("WARNING");
  setup_console_logging("WARNING");
  ::testing::internal::CaptureStdout();
  LOGW << "once";
  EXPECT_EQ(1u, lines_of(stop_capture()).size());
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) LOGW << "thread " << t << " record " << i << " end";
    });
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(stop_capture());
  ASSERT_EQ(static_cast<size_t>(kThreads * kRecords), lines.size());
  // Each line must be one complete record, so a record torn by another thread fails the match. The
  // function field reads operator() because the records come from the lambda.
  const std::regex whole(R"(.* WARN  \[\d+\] \[operator\(\)@\d+\] thread \d record \d+ end)");
  int counts[kThreads] = {0};
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    // The character seven places after where "thread " starts is the thread digit; this works
    // because t runs 0 to 3, one digit each. Each thread must account for exactly 200 of the 800
    // lines.
    ++counts[line[line.find("thread ") + 7] - '0'];
  }
  for (int count : counts) EXPECT_EQ(kRecords, count);
}

}  // namespace
}  // namespace lumaweave
