// The native module lumaweave._lumaweave: shared helpers and the module definition.
#include <fstream>
#include <sstream>
#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/settings_file.hpp"
#include "common.hpp"
#include "lumaweave/cuda/runtime.hpp"

namespace lwpy {

namespace {

thread_local ReasonCapture* t_capture = nullptr;  // the innermost capture of this thread
thread_local bool t_in_callback = false;

// Any text whose first character after spaces, tabs and line breaks is '{' counts as JSON, and so
// does text that is empty or all whitespace, which is therefore returned as settings text and
// never opened as a file.
bool looksLikeJson(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first == std::string::npos || text[first] == '{';
}

}  // namespace

// A dict is serialised with json.dumps. A str whose first non-whitespace character is '{' is
// returned as it is. Any other str, or any object with __fspath__, is read as a file path. For
// example, "  {\"seamless\": true}" passes through unchanged, while "rig.json" or
// pathlib.Path("rig.json") is opened.
std::string settingsText(py::handle settings, const char* what) {
  if (py::isinstance<py::dict>(settings)) {
    return py::module_::import("json").attr("dumps")(settings).cast<std::string>();
  }
  // An object with __fspath__ is treated as a path even if it is also a str, so it never takes the
  // JSON branch.
  const bool pathlike = py::hasattr(settings, "__fspath__");
  if (py::isinstance<py::str>(settings) && !pathlike) {
    std::string text = settings.cast<std::string>();
    if (looksLikeJson(text)) return text;
  } else if (!pathlike) {
    throw py::type_error(std::string(what) + " settings must be a dict, a JSON string or a path, got " +
                         std::string(py::str(settings.get_type().attr("__name__"))));
  }
  const std::string path = py::module_::import("os").attr("fspath")(settings).cast<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The three-argument OSError form makes Python fill errno, strerror and filename on the
    // FileNotFoundError, as open() would.
    PyErr_SetObject(PyExc_FileNotFoundError,
                    py::make_tuple(2, std::string("settings file cannot be read (neither JSON text nor a readable file)"),
                                   path).ptr());
    throw py::error_already_set();
  }
  // The camera files a settings file names are beside it, not in the interpreter's working directory.
  try {
    return lumaweave::load_settings_file(path);
  } catch (const std::exception& e) {
    // Load failures from the library become ValueError, prefixed with the caller's name, for
    // example "LiveStitcher settings do not load: ...".
    throw py::value_error(std::string(what) + " settings do not load: " + e.what());
  }
}

py::object errorType() {
  // The type is looked up once through the module import and held in a heap object that is never
  // deleted, so no destructor touches it after the interpreter has gone.
  static py::object* type = new py::object(py::module_::import("lumaweave._lumaweave").attr("Error"));
  return *type;
}

// The thrown error_already_set carries the Python error that was just set out through pybind11, so
// callers must hold the GIL here.
void raiseError(const std::string& message) {
  PyErr_SetString(errorType().ptr(), message.c_str());
  throw py::error_already_set();
}

// Captures nest on each thread: the newest captures, and the destructor restores the one it
// shadowed.
ReasonCapture::ReasonCapture() : _outer(t_capture) { t_capture = this; }

ReasonCapture::~ReasonCapture() { t_capture = _outer; }

void ReasonCapture::add(const lumaweave::Message& m) {
  std::string text = m.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  // Records count as serious when their severity compares at or below warning, excluding none.
  // Diagnostic lines count only at error.
  const bool serious = m.kind == lumaweave::Message::Kind::record
                           ? m.severity <= lumaweave::Severity::warning && m.severity != lumaweave::Severity::none
                           : m.severity == lumaweave::Severity::error;
  if (serious) _serious.push_back(text);
  _last = text;
}

std::string ReasonCapture::reason() const {
  // For example, lines "A" (warning), "B" (info) and "C" (error) give "A; C". If only info lines
  // arrived, the last line is returned alone. If nothing arrived, the result is empty.
  if (_serious.empty()) return _last;
  std::string out;
  for (const std::string& line : _serious) out += (out.empty() ? "" : "; ") + line;
  return out;
}

void captureRecord(const lumaweave::Message& m) {
  // This is called from the log sink on the thread that wrote the message, so only messages
  // written by the calling thread during a capture's lifetime reach it.
  if (t_capture) t_capture->add(m);
}

bool inOutputCallback() { return t_in_callback; }
void setInOutputCallback(bool inside) { t_in_callback = inside; }

}  // namespace lwpy

PYBIND11_MODULE(_lumaweave, m) {
  namespace py = pybind11;
  m.doc() = "Native part of lumaweave: the live stitcher, the calibrator, SURF and the offline stitchers.";

  // The new exception subclasses RuntimeError, so "except RuntimeError" also catches it. It is
  // attached to the module before the register calls run, so errorType can find it by import.
  py::object error = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("lumaweave._lumaweave.Error",
                                "The library refused a call or failed (preparation, frames, estimation). "
                                "The message carries the library's own reason.",
                                PyExc_RuntimeError, nullptr));
  m.attr("Error") = error;

  // OpenCV's exceptions surface as cv2.error, as in cv2 itself.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Exceptions other than cv::Exception propagate out of this translator and are left to the
      // others registered with pybind11.
      if (p) std::rethrow_exception(p);
    } catch (const cv::Exception& e) {
      py::object cv2error = py::module_::import("cv2").attr("error");
      PyErr_SetString(cv2error.ptr(), e.what());
    }
  });

  m.def("backend", [] { return std::string(lumaweave::cuda::backendName(lumaweave::cuda::activeBackend())); },
        "The device backend in use: 'host', 'cuda' or 'emulated' (chosen once per process by "
        "LUMAWEAVE_BACKEND). On 'host' the library works on the arrays' memory; elsewhere frames "
        "pass through reused page-locked buffers.");

  lwpy::registerLogging(m);
  lwpy::registerStitcher(m);
  lwpy::registerCalibrator(m);
  lwpy::registerFeatures(m);
  lwpy::registerOffline(m);
}
