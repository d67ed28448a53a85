// Settings documents read from files (paths against the document's folder) and the key
// reader's reports: unknown keys with the closest known one, wrong types with their key.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "lumaweave/logging.hpp"
#include "lumaweave/settings_file.hpp"

namespace fs = std::filesystem;

namespace {

// Removes whatever an earlier run left in the case's folder and recreates it, so each case starts
// from an empty folder; the returned path is the folder itself.
fs::path scratch(const std::string& name) {
  // One folder a process: the same cases run at once on several backends.
  const fs::path dir = fs::path(LUMAWEAVE_TEST_TMP) / ("settings_file_" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The temporary stream truncates any existing file, writes the text and closes at the end of the
// statement, so the file is complete before the next line reads it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The warning records written while fn runs.
template <class Fn> std::vector<std::string> warnings(Fn&& fn) {
  std::vector<std::string> out;
  std::mutex m;
  // The sink captures out and m by reference, so it must be replaced before this function returns;
  // the previous sink is put back after fn for that reason and so that other tests keep their own
  // sink.
  auto previous = lumaweave::set_message_sink([&](const lumaweave::Message& msg) {
    // The lock guards out in case records arrive from more than one thread while fn runs.
    std::lock_guard<std::mutex> lock(m);
    if (msg.kind == lumaweave::Message::Kind::record && msg.severity == lumaweave::Severity::warning)
      out.push_back(msg.text);
  });
  fn();
  lumaweave::set_message_sink(previous);
  return out;
}

TEST(SettingsFile, ResolvesFilePathsAgainstTheDocumentsFolder) {
  const fs::path dir = scratch("resolve");
  fs::create_directories(dir / "rig");
  write(dir / "rig" / "settings.json",
        "{ // comments allowed\n \"cameras_info\": \"info.json\", \"cameras_calib\": \"../calib/params.yml\",\n"
        " \"warping_mode\": \"plane\" }");
  const fs::path here = fs::current_path();
  // Only the file's own name is relative here; the working directory is restored right after
  // loading, so later cases see the original one.
  fs::current_path(dir);  // a relative name for the file itself
  const std::string text = lumaweave::load_settings_file("rig/settings.json");
  fs::current_path(here);
  lumaweave::LiveStitcher::Settings s(text);
  EXPECT_EQ(s.camera_info, (dir / "rig" / "info.json").string());
  // Resolved against dir/rig, "../calib/params.yml" becomes dir/calib/params.yml, with the ".."
  // folded away.
  EXPECT_EQ(s.camera_params, (dir / "calib" / "params.yml").string());
  EXPECT_EQ(s.warp_type, "plane");
  // The same loaded text feeds both settings types; the calibrator reads cameras_calib too and
  // gets the same resolved path.
  lumaweave::LiveCalibrator::Settings c(text);
  EXPECT_EQ(c.camera_params, (dir / "calib" / "params.yml").string());
}

TEST(SettingsFile, LeavesAbsoluteAndEmptyPathsAndTheTextFormAlone) {
  const fs::path dir = scratch("absolute");
  // An empty path stays empty, and an absolute one is kept as written.
  write(dir / "s.json", "{\"cameras_info\": \"\", \"cameras_calib\": \"/etc/rig/params.yml\"}");
  lumaweave::LiveStitcher::Settings s(lumaweave::load_settings_file((dir / "s.json").string()));
  EXPECT_EQ(s.camera_info, "");
  EXPECT_EQ(s.camera_params, "/etc/rig/params.yml");
  // Given as text, the paths stay as written (relative to the working directory).
  lumaweave::LiveStitcher::Settings t("{\"cameras_info\": \"info.json\"}");
  EXPECT_EQ(t.camera_info, "info.json");
}

TEST(SettingsFile, RefusesWhatIsNotASettingsDocumentNamingItsAbsolutePath) {
  const fs::path dir = scratch("refuse");
  write(dir / "empty.json", " \n");
  write(dir / "broken.json", "{ \"cameras_info\": ");
  write(dir / "array.json", "[1, 2]");
  // A folder named like a settings file, to check that it is told apart from a missing or
  // unreadable file.
  fs::create_directories(dir / "folder.json");
  const struct {
    std::string name, message;
  } cases[] = {{"missing.json", "cannot read settings file " + (dir / "missing.json").string()},
               {"folder.json", "settings file " + (dir / "folder.json").string() + " is a folder"},
               {"empty.json", "settings file " + (dir / "empty.json").string() + " is empty"},
               {"broken.json", "settings file " + (dir / "broken.json").string() + " is not valid JSON"},
               {"array.json", "settings file " + (dir / "array.json").string() + " does not hold a JSON object"}};
  for (const auto& c : cases) {
    try {
      lumaweave::load_settings_file((dir / c.name).string());
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::runtime_error& e) {
      // rfind at position 0 passes when the message starts with the expected text, so detail after
      // it is allowed.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(SettingsKeys, UnknownKeysAreReportedWithTheClosestKnownKey) {
  const auto w = warnings([] {
    lumaweave::LiveStitcher::Settings s(
        "{\"seamles\": true, \"Warping_Mode\": \"plane\", \"detect_scale\": 0.5, \"colour\": 3, \"seamless\": true}");
    EXPECT_TRUE(s.seamless);
    EXPECT_EQ(s.warp_type, "spherical");  // keys match exactly; a near miss is only reported
  });
  // The calibrator's keys share the document (the ROS node keeps one for both): not reported.
  EXPECT_EQ(w, (std::vector<std::string>{"unknown key 'Warping_Mode' (did you mean 'warping_mode'?)",
                                         "unknown key 'colour'",
                                         "unknown key 'seamles' (did you mean 'seamless'?)"}));
  // Here "warping_mode" is a stitcher key, so only the misspelled calibrator key is reported.
  const auto c = warnings([] { lumaweave::LiveCalibrator::Settings s("{\"hessian_tresh\": 300, \"warping_mode\": \"plane\"}"); });
  EXPECT_EQ(c, (std::vector<std::string>{"unknown key 'hessian_tresh' (did you mean 'hessian_thresh'?)"}));
}

TEST(SettingsKeys, AWrongTypeNamesItsKey) {
  const struct {
    std::string doc, message;
  } cases[] = {{"{\"num_bands\": \"five\"}", "settings key 'num_bands' expects an integer, got the string \"five\""},
               {"{\"warping_mode\": [1]}", "settings key 'warping_mode' expects a string, got an array"},
               {"{\"seamless\": \"yes\"}", "settings key 'seamless' expects true or false, got the string \"yes\""},
               {"{\"seamFindScale\": {}}", "settings key 'seamFindScale' expects a number, got an object"}};
  // Each document must fail on construction, and the message must start with the key, the expected
  // type and what was found.
  for (const auto& c : cases) {
    try {
      lumaweave::LiveStitcher::Settings s(c.doc);
      ADD_FAILURE() << c.doc << " was accepted";
    } catch (const Json::LogicError& e) {  // still jsoncpp's own exception type
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  try {
    // A number given as a string is not converted; the check looks for the key and type anywhere
    // in the message.
    lumaweave::LiveCalibrator::Settings s("{\"ransac_threshold\": \"3\"}");
    ADD_FAILURE() << "a string threshold was accepted";
  } catch (const Json::LogicError& e) {
    EXPECT_NE(std::string(e.what()).find("'ransac_threshold' expects an integer"), std::string::npos) << e.what();
  }
}

}  // namespace
