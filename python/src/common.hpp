// What the binding's translation units share: settings documents from Python values, the
// module's exception types, and the library's refusals turned into exception text.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "lumaweave/logging.hpp"

namespace lwpy {

namespace py = pybind11;

// The settings document as JSON text from a dict (serialised), a str holding JSON (it starts
// with "{" after blanks, or is empty: the defaults), or a path (str or os.PathLike) of a file
// holding the document. what: "LiveStitcher" for messages. Raises FileNotFoundError for a path
// that cannot be read and TypeError for other types.
std::string settingsText(py::handle settings, const char* what);

// lumaweave.Error, a RuntimeError: the library refused or failed (preparation, frames).
py::object errorType();
[[noreturn]] void raiseError(const std::string& message);

// The library's log records and diagnostic lines written on this thread while one call runs, so
// that a refusal's exception can carry the library's own reason. Records below the library's
// threshold are never written, so they are not seen either.
class ReasonCapture {
 public:
  ReasonCapture();
  ~ReasonCapture();
  ReasonCapture(const ReasonCapture&) = delete;
  ReasonCapture& operator=(const ReasonCapture&) = delete;
  // The error and warning messages seen so far, joined by "; "; without any, the last line.
  std::string reason() const;
  void add(const lumaweave::Message& m);

 private:
  std::vector<std::string> _serious;
  std::string _last;
  ReasonCapture* _outer;
};

// Called by the message bridge for every message, on the thread that wrote it.
void captureRecord(const lumaweave::Message& m);

// Re-applies the threshold the user chose with set_log_level (building a stitcher or a
// calibrator resets it to WARNING).
void applyUserLogLevel();

// Whether this thread is inside a Python output callback of a stitcher.
bool inOutputCallback();
void setInOutputCallback(bool inside);

// Translation units' registration functions.
void registerLogging(py::module_& m);
void registerStitcher(py::module_& m);
void registerCalibrator(py::module_& m);
void registerFeatures(py::module_& m);
void registerOffline(py::module_& m);

}  // namespace lwpy
