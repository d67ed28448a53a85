/*
 * checkOutput compares the output with every input and with what is on disk before anything is
 * written. PendingFile then creates an empty temporary file beside the final name, the caller
 * writes into temp(), and commit renames that file into place. The destructor removes the
 * temporary whenever commit did not succeed. absolute resolves a path for messages and falls back
 * to the path as given if resolution fails.
 */
#include "cli_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace lwapps {

namespace {

bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  // When both paths exist, equivalent compares the files themselves, so two names for the same
  // file match. Otherwise the normalised forms are compared, which resolves "." and "..".
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

}  // namespace

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

bool checkOutput(const std::string& output, const std::vector<std::string>& inputs, bool folder, std::string& error) {
  for (const std::string& in : inputs) {
    // A name containing % is a sequence pattern, not a file, so it is compared as text only.
    const bool pattern = in.find('%') != std::string::npos;
    if (pattern ? in == output : samePath(in, output)) {
      error = "the output " + output + " is also an input; refusing to overwrite it";
      return false;
    }
  }
  std::error_code ec;
  // A path that does not exist passes both this test and the next one.
  if (!folder && fs::is_directory(output, ec)) {
    error = "the output " + output + " is an existing folder; give a file name";
    return false;
  }
  if (folder && fs::exists(output, ec) && !fs::is_directory(output, ec)) {
    error = "the output folder " + output + " is a file";
    return false;
  }
  return true;
}

PendingFile::PendingFile(std::string path) : _path(std::move(path)) {}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::create(std::string& error) {
  const fs::path final_path(_path);
  const fs::path dir = final_path.parent_path();
  // For "out/pano.jpg" and process id 4242 this gives "out/.pano.partial-4242.jpg". The extension
  // is kept, so an encoder chosen by extension picks the same format.
  const std::string name =
      "." + final_path.stem().string() + ".partial-" + std::to_string(::getpid()) + final_path.extension().string();
  _temp = (dir / name).string();
  // O_TRUNC empties a file left by an earlier run with the same process id. The descriptor is
  // closed at once, because the file only proves write access and is written later by name.
  const int fd = ::open(_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write into " + (dir.empty() ? std::string(".") : dir.string()) + ": " + std::strerror(errno);
    // With _temp empty, discard has no file to remove.
    _temp.clear();
    return false;
  }
  ::close(fd);
  return true;
}

bool PendingFile::commit(std::string& error) {
  std::error_code ec;
  // The source and target are in the same folder, and rename replaces any existing file at the
  // final name.
  fs::rename(_temp, _path, ec);
  if (ec) {
    error = "cannot move the finished output to " + _path + ": " + ec.message();
    return false;
  }
  _committed = true;
  return true;
}

void PendingFile::discard() {
  // After commit the temporary name no longer exists. A second discard finds _temp empty and
  // returns.
  if (_committed || _temp.empty()) return;
  std::error_code ec;
  fs::remove(_temp, ec);
  _temp.clear();
}

}  // namespace lwapps
