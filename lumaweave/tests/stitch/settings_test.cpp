/*
 * Tests how LiveStitcher::Settings is built from JSON text: which keys fill which members, what is
 * logged, and which errors are thrown. Every test goes through the fixture's build, which captures
 * stdout around the constructor. members() renders every field as text, so one map comparison
 * shows every member that differs. Expected maps come from kDefaults, with a test's own changes
 * laid over it by defaults_with. The log threshold is global, so the fixture resets it to warning
 * before and after each test.
 */
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "lumaweave/live_stitcher.hpp"
#include "lumaweave/logging.hpp"

namespace lumaweave {
namespace {

using Settings = LiveStitcher::Settings;

// Every member as text, so one comparison shows exactly which members differ.
std::map<std::string, std::string> members(const Settings& s) {
  // Uses stream insertion with its default formatting, so expected strings must match it; 0.25
  // prints as "0.25".
  auto text = [](const auto& v) {
    std::ostringstream out;
    out << v;
    return out.str();
  };
  // Keys are member names, not JSON keys. std::map sorts them, so the order written here does not
  // matter.
  return {
      {"camera_info", s.camera_info},
      {"camera_params", s.camera_params},
      {"warp_type", s.warp_type},
      {"expos_comp_type", s.expos_comp_type},
      {"expos_comp_nr_feeds", text(s.expos_comp_nr_feeds)},
      {"expos_comp_nr_filtering", text(s.expos_comp_nr_filtering)},
      {"expos_comp_block_size", text(s.expos_comp_block_size)},
      {"expos_comp_scale", text(s.expos_comp_scale)},
      {"expos_comp_interval", text(s.expos_comp_interval)},
      {"seam_type", s.seam_type},
      {"seam_find_iterations", text(s.seam_find_iterations)},
      {"seam_find_terminal_cost", text(s.seam_find_terminal_cost)},
      {"seam_find_window_min", text(s.seam_find_window_min)},
      {"seam_find_window_max", text(s.seam_find_window_max)},
      {"seam_find_bad_penalty", text(s.seam_find_bad_penalty)},
      {"seam_find_gap_width", text(s.seam_find_gap_width)},
      {"seam_scale", text(s.seam_scale)},
      {"blend_type", s.blend_type},
      {"blend_margin", text(s.blend_margin)},
      {"num_bands", text(s.num_bands)},
      {"buffer_size", text(s.buffer_size)},
      {"seam_find_max_bfs", text(s.seam_find_max_bfs)},
      {"seam_find_temporal", text(s.seam_find_temporal)},
  };
}

// The members of a Settings built from "" or "{}". Entries are listed in a different order from
// members(), which is harmless because std::map compares sorted contents.
const std::map<std::string, std::string> kDefaults = {
    {"camera_info", ""},
    {"camera_params", ""},
    {"warp_type", "spherical"},
    {"expos_comp_type", "no"},
    {"expos_comp_nr_feeds", "3"},
    {"expos_comp_nr_filtering", "3"},
    {"expos_comp_block_size", "32"},
    {"expos_comp_scale", "-1"},
    {"expos_comp_interval", "1800"},
    {"seam_type", "no"},
    {"seam_find_iterations", "10"},
    {"seam_find_terminal_cost", "10000000"},
    {"seam_find_window_min", "9"},
    {"seam_find_window_max", "23"},
    {"seam_find_bad_penalty", "10000000"},
    {"seam_find_gap_width", "5"},
    {"seam_scale", "0.1"},
    {"blend_type", "no"},
    {"blend_margin", "10"},
    {"num_bands", "5"},
    {"buffer_size", "4"},
    {"seam_find_temporal", "8"},
    {"seam_find_max_bfs", "0"},
};

// Takes the map by value. at() throws std::out_of_range for a key missing from kDefaults, so a
// misspelt member name fails the test instead of silently adding an entry.
std::map<std::string, std::string> defaults_with(std::map<std::string, std::string> changes) {
  auto expected = kDefaults;
  for (const auto& [key, value] : changes) expected.at(key) = value;
  return expected;
}

// Builds settings with stdout captured and the stitcher's warning threshold in force.
class SettingsTest : public ::testing::Test {
 protected:
  // InfoRecordsCarryTheDocument lowers the threshold to info. Resetting here keeps that from
  // leaking into later tests.
  void SetUp() override { set_max_severity(Severity::warning); }
  void TearDown() override { set_max_severity(Severity::warning); }

  // flush_log runs before the capture is read, so buffered records reach out_. On a throw the
  // capture is still ended and stored, so tests can check that no success line appeared. The
  // exception is then rethrown.
  Settings build(const std::string& config) {
    ::testing::internal::CaptureStdout();
    try {
      Settings s(config);
      flush_log();
      out_ = ::testing::internal::GetCapturedStdout();
      return s;
    } catch (...) {
      out_ = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  // Captured output of the latest build call, whether it returned or threw.
  std::string out_;
};

// The two warnings must appear in this order, each after a record prefix.
TEST_F(SettingsTest, EmptyTextGivesDefaultsAndTwoWarnings) {
  const Settings s = build("");
  EXPECT_EQ(kDefaults, members(s));
  EXPECT_NE(std::string::npos, out_.find(" WARN  [")) << out_;
  const auto first = out_.find("] No config set for stitcher!\n");
  const auto second = out_.find("] Working with default settings!\n");
  EXPECT_NE(std::string::npos, first) << out_;
  EXPECT_NE(std::string::npos, second) << out_;
  EXPECT_LT(first, second);
  EXPECT_EQ(std::string::npos, out_.find("Loaded successfully!"));
}

TEST_F(SettingsTest, EmptyObjectGivesDefaultsAndReportsSuccess) {
  const Settings s = build("{}");
  EXPECT_EQ(kDefaults, members(s));
  // INFO records are below the warning threshold.
  EXPECT_EQ("Loaded successfully!\n", out_);
}

// The expected text includes "from from" exactly as it is logged. The success line follows a
// newline because it comes after the echoed document.
TEST_F(SettingsTest, InfoRecordsCarryTheDocument) {
  set_max_severity(Severity::info);
  build(R"({"num_bands": 3})");
  const auto intro = out_.find(" INFO  [");
  ASSERT_NE(std::string::npos, intro) << out_;
  EXPECT_NE(std::string::npos, out_.find("] Loading config from from:\n")) << out_;
  EXPECT_NE(std::string::npos, out_.find(R"(] {"num_bands": 3})" "\n")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\nLoaded successfully!\n")) << out_;
}

// JSON keys differ from member names: cameras_info fills camera_info, cameras_calib fills
// camera_params, warping_mode fills warp_type and seamFindMargin fills blend_margin.
// seamFindMaxBfs keeps its fraction, 2.5.
TEST_F(SettingsTest, EveryKeyFillsItsMember) {
  const Settings s = build(R"({
    "cameras_info": "/rig/info.json", "cameras_calib": "/rig/calib.yml",
    "warping_mode": "cylindrical", "expos_comp_mode": "gain_blocks",
    "expos_comp_nr_feeds": 4, "expos_comp_nr_filter": 6, "expos_comp_block_size": 16,
    "expos_comp_scale": 0.25, "expos_comp_interval": 900, "blending_mode": "multiband",
    "num_bands": 7, "seam_find_mode": "gpu_graphcut", "seamFindIter": 11,
    "seamFindTermCost": 1234, "seamFindWindowMin": 2, "seamFindWindowMax": 40,
    "seamFindBadPenalty": 99, "seamFindMaxBfs": 2.5, "seamFindGapWidth": 8,
    "seamFindScale": 0.3, "seamFindMargin": 16
  })");
  // Comparing against defaults_with also checks that buffer_size and seam_find_temporal, which no
  // key here sets, keep their defaults.
  EXPECT_EQ(defaults_with({{"camera_info", "/rig/info.json"},
                           {"camera_params", "/rig/calib.yml"},
                           {"warp_type", "cylindrical"},
                           {"expos_comp_type", "gain_blocks"},
                           {"expos_comp_nr_feeds", "4"},
                           {"expos_comp_nr_filtering", "6"},
                           {"expos_comp_block_size", "16"},
                           {"expos_comp_scale", "0.25"},
                           {"expos_comp_interval", "900"},
                           {"blend_type", "multiband"},
                           {"num_bands", "7"},
                           {"seam_type", "gpu_graphcut"},
                           {"seam_find_iterations", "11"},
                           {"seam_find_terminal_cost", "1234"},
                           {"seam_find_window_min", "2"},
                           {"seam_find_window_max", "40"},
                           {"seam_find_bad_penalty", "99"},
                           {"seam_find_max_bfs", "2.5"},
                           {"seam_find_gap_width", "8"},
                           {"seam_scale", "0.3"},
                           {"blend_margin", "16"}}),
            members(s));
  EXPECT_EQ("Loaded successfully!\n", out_);
}

// Each case gives a config and only the members it should change. An empty change map means the
// result must equal the defaults.
TEST_F(SettingsTest, SingleKeysChangeOnlyTheirMember) {
  const struct {
    const char* config;
    std::map<std::string, std::string> changes;
  } cases[] = {
      {R"({"warping_mode": "plane"})", {{"warp_type", "plane"}}},
      // jsoncpp's integer conversion of a real truncates toward zero.
      {R"({"num_bands": 5.9})", {{"num_bands", "5"}}},
      {R"({"num_bands": -2.7})", {{"num_bands", "-2"}}},
      {R"({"seamFindMargin": 16})", {{"blend_margin", "16"}}},
      {R"({"expos_comp_nr_filter": 9})", {{"expos_comp_nr_filtering", "9"}}},
      {R"({"seamFindMaxBfs": 3})", {{"seam_find_max_bfs", "3"}}},
      {R"({"seamFindTemporal": 0})", {{"seam_find_temporal", "0"}}},
      {R"({"expos_comp_scale": 1})", {{"expos_comp_scale", "1"}}},
      // No key fills buffer_size; unknown and differently cased keys are ignored.
      {R"({"buffer_size": 9, "Warping_Mode": "plane", "seamfindmargin": 1, "x": {}})", {}},
      // Comments are allowed; later duplicates win as in jsoncpp.
      {"{ // rig A\n \"num_bands\": 1, /* again */ \"num_bands\": 2 }", {{"num_bands", "2"}}},
      // A null root is not an object but has no members either.
      {"null", {}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the config text, since the loop runs many cases in one test.
    SCOPED_TRACE(c.config);
    EXPECT_EQ(defaults_with(c.changes), members(build(c.config)));
  }
}

// Malformed text throws jsoncpp's Json::RuntimeError. Its message carries the parser's "* Line "
// location.
TEST_F(SettingsTest, TextThatIsNotJsonThrowsTheParseError) {
  const char* cases[] = {
      "/home/rig/config/stitcher.json",  // a path is parsed, not opened
      "{",
      R"({"num_bands": })",
      R"({"num_bands" 3})",
      "{\"warping_mode\": \"plane\"",
      "\x01\x02\xff\xfe",
  };
  for (const char* config : cases) {
    SCOPED_TRACE(config);
    try {
      build(config);
      ADD_FAILURE() << "no exception";
    } catch (const Json::RuntimeError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("* Line ")) << e.what();
    }
    // out_ is set even though build threw, so this checks that no success line was logged before
    // the failure.
    EXPECT_EQ(std::string::npos, out_.find("Loaded successfully!"));
  }
}

// Text that parses but holds a value of the wrong type or range throws Json::LogicError. 1e12 does
// not fit the integer member, and -1 and 1000001 fall outside the range allowed for
// seamFindTemporal.
TEST_F(SettingsTest, ValuesOfTheWrongKindThrowTheConversionError) {
  const char* cases[] = {
      R"({"warping_mode": {}})",
      R"({"cameras_info": [1, 2]})",
      R"({"num_bands": "five"})",
      R"({"num_bands": 1e12})",
      R"({"expos_comp_scale": "x"})",
      R"({"seamFindMaxBfs": [1]})",
      R"({"seamFindTemporal": "strong"})",
      R"({"seamFindTemporal": -1})",  // out of range: a clear error, not a finder that throws later
      R"({"seamFindTemporal": 1000001})",
      "[1, 2]",  // a root that is an array has no member test
      "42",
  };
  for (const char* config : cases) {
    SCOPED_TRACE(config);
    // A root that is an array or a number throws here, while "null" is accepted as having no
    // members.
    EXPECT_THROW(build(config), Json::LogicError);
    EXPECT_EQ(std::string::npos, out_.find("Loaded successfully!"));
  }
}

TEST_F(SettingsTest, ToStringOfDefaults) {
  // to_string prints only these ten members, in this fixed order. The interval appears under the
  // label expos_interval, and an empty string leaves a trailing space after the colon.
  EXPECT_EQ(
      "camera_info: \n"
      "camera_params: \n"
      "warp_type: spherical\n"
      "expos_comp_type: no\n"
      "expos_comp_scale: -1\n"
      "expos_interval: 1800\n"
      "blend_type: no\n"
      "num_bands: 5\n"
      "seam_type: no\n"
      "seam_scale: 0.1\n",
      build("").to_string());
}

TEST_F(SettingsTest, ToStringShowsTheValues) {
  const Settings s = build(R"({"cameras_info": "a.json", "cameras_calib": "b.yml",
      "warping_mode": "plane", "expos_comp_mode": "gain", "expos_comp_scale": 0.123456789,
      "expos_comp_interval": 7, "blending_mode": "multiband", "num_bands": 3,
      "seam_find_mode": "gpu", "seamFindScale": 2e-7})");
  // Doubles print with six significant digits: 0.123456789 becomes 0.123457 and 2e-7 becomes
  // 2e-07.
  EXPECT_EQ(
      "camera_info: a.json\n"
      "camera_params: b.yml\n"
      "warp_type: plane\n"
      "expos_comp_type: gain\n"
      "expos_comp_scale: 0.123457\n"
      "expos_interval: 7\n"
      "blend_type: multiband\n"
      "num_bands: 3\n"
      "seam_type: gpu\n"
      "seam_scale: 2e-07\n",
      s.to_string());
}

// The copy is changed after copying. The original must keep plane and the default buffer_size of
// 4, while the copy shows both changes and nothing else.
TEST_F(SettingsTest, CopiesAreIndependent) {
  Settings original = build(R"({"warping_mode": "plane"})");
  Settings copy = original;
  copy.warp_type = "cylindrical";
  copy.buffer_size = 8;
  EXPECT_EQ("plane", original.warp_type);
  EXPECT_EQ(4, original.buffer_size);
  EXPECT_EQ(defaults_with({{"warp_type", "cylindrical"}, {"buffer_size", "8"}}), members(copy));
}

}  // namespace
}  // namespace lumaweave
