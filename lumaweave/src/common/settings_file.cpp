/*
 * Loads a settings file as text and makes its path-valued keys independent of the working
 * directory. Relative paths under cameras_info and cameras_calib are rewritten against the folder
 * holding the settings file. The text is returned byte for byte when nothing needed rewriting, and
 * re-serialised otherwise. Every failure throws std::runtime_error naming the file.
 */
#include "lumaweave/settings_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

namespace fs = std::filesystem;

namespace lumaweave {

namespace {

// The keys of both documents that hold file paths.
const char* const kPathKeys[] = {"cameras_info", "cameras_calib"};

}  // namespace

std::string load_settings_file(const std::string& path) {
  std::error_code ec;
  const fs::path file = fs::absolute(path, ec).lexically_normal();
  // When absolute() fails, the messages name the path as given.
  const std::string name = ec ? path : file.string();
  if (fs::is_directory(file, ec)) throw std::runtime_error("settings file " + name + " is a folder");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read settings file " + name);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read settings file " + name);
  // A file holding only spaces, tabs or line breaks is reported as empty rather than as a JSON
  // parse error.
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos)
    throw std::runtime_error("settings file " + name + " is empty");

  Json::CharReaderBuilder reader;
  Json::Value root;
  std::string errors;
  std::istringstream doc(text.str());
  if (!Json::parseFromStream(reader, doc, &root, &errors))
    throw std::runtime_error("settings file " + name + " is not valid JSON: " + errors);
  if (!root.isObject()) throw std::runtime_error("settings file " + name + " does not hold a JSON object");

  bool changed = false;
  for (const char* key : kPathKeys) {
    if (!root.isMember(key) || !root[key].isString()) continue;  // the settings reader names a wrong type
    const fs::path value = root[key].asString();
    // Empty and absolute paths are left as written.
    if (value.empty() || value.is_absolute()) continue;
    // Example: "calib/cams.yaml" in /data/rig/settings.json becomes /data/rig/calib/cams.yaml, and
    // "../x" is folded by lexically_normal.
    root[key] = (file.parent_path() / value).lexically_normal().string();
    changed = true;
  }
  if (!changed) return text.str();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  // The rewritten document uses two-space indentation and ends with a newline.
  return Json::writeString(writer, root) + "\n";
}

}  // namespace lumaweave
