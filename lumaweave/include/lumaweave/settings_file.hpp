// Reading a settings document (stitcher or calibrator) from a file.
//
// The settings classes take the document's text, and the file paths inside it are then taken
// as they stand (relative to the process's working directory). A document kept in a file
// refers to the camera files beside it, so this helper resolves those paths against the
// document's own folder before handing the text over:
//
//   lumaweave::LiveStitcher stitcher(lumaweave::LiveStitcher::Settings(
//       lumaweave::load_settings_file("/etc/rig/settings.json")));
#pragma once

#include <string>

namespace lumaweave {

// Returns the document in `path` with the relative paths of its file keys ("cameras_info",
// "cameras_calib") made absolute against the folder of `path`; absolute paths and empty
// values stay as they are. Throws std::runtime_error, naming the file by its absolute path,
// when the file cannot be read, is a folder, is empty, or is not a JSON object.
std::string load_settings_file(const std::string& path);

}  // namespace lumaweave
