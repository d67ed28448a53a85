// Outputs a user can trust: never one of the inputs, never an existing folder where a file is
// meant, and written under a temporary name in the same folder until it is complete, so an
// interrupted or crashed run never leaves a file that looks finished.
#pragma once

#include <string>
#include <vector>

namespace lwapps {

// Refuses (false, error set) an output that names one of the inputs (after resolving ".", ".."
// and links; sequence patterns such as cam0/%04d.png are compared as written) or, unless
// `folder` says a folder is wanted, an existing directory.
bool checkOutput(const std::string& output, const std::vector<std::string>& inputs, bool folder, std::string& error);

// The absolute, normalised form of a path, for messages.
std::string absolute(const std::string& path);

class PendingFile {
 public:
  explicit PendingFile(std::string path = std::string());
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();  // removes the temporary file unless committed

  // Creates the temporary file (".<stem>.partial-<pid><ext>" beside the final name, so the
  // extension still picks the encoder); this also proves the folder is writable.
  bool create(std::string& error);
  const std::string& temp() const { return _temp; }
  const std::string& path() const { return _path; }
  // Moves the finished file to its final name.
  bool commit(std::string& error);
  void discard();

 private:
  std::string _path, _temp;
  bool _committed = false;
};

}  // namespace lwapps
