// The library's messages into Python's logging (logger "lumaweave"), and its threshold.
//
// The library calls the sink on whichever thread wrote the message, pipeline threads included;
// the sink takes the GIL for the logging call. Every binding call releases the GIL before it
// enters the library, so no thread holds the GIL while it waits for one that logs.
#include <atomic>
#include <cctype>

#include "common.hpp"
#include "lumaweave/logging.hpp"

namespace lwpy {

namespace {

using lumaweave::Message;
using lumaweave::Severity;

std::atomic<bool> g_forwarding{false};
// The threshold the user chose, re-applied after a stitcher or calibrator is built (their
// constructors reset it to WARNING). -1: none chosen.
std::atomic<int> g_user_level{-1};

int pythonLevel(const Message& m) {
  if (m.kind == Message::Kind::diagnostic) return m.severity == Severity::error ? 40 : 20;
  switch (m.severity) {
    case Severity::fatal: return 50;
    case Severity::error: return 40;
    case Severity::warning: return 30;
    case Severity::info: return 20;
    case Severity::debug: return 10;
    default: return 5;
  }
}

void forward(const Message& m) {
  captureRecord(m);
  if (!g_forwarding.load()) {
    lumaweave::write_default_message(m);
    return;
  }
  std::string text = m.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  py::gil_scoped_acquire gil;
  try {
    static py::object* logger = new py::object(py::module_::import("logging").attr("getLogger")("lumaweave"));
    const int level = pythonLevel(m);
    if (logger->attr("isEnabledFor")(level).cast<bool>()) logger->attr("log")(level, "%s", text);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("lumaweave log message");
  }
}

Severity parseLevel(const std::string& level) {
  const Severity s = lumaweave::severityFromString(level.c_str());
  if (s == Severity::none && (level.empty() || std::toupper(static_cast<unsigned char>(level[0])) != 'N')) {
    throw py::value_error("unknown log level '" + level + "' (FATAL, ERROR, WARNING, INFO, DEBUG, VERBOSE or NONE)");
  }
  return s;
}

}  // namespace

void applyUserLogLevel() {
  const int level = g_user_level.load();
  if (level >= 0) lumaweave::set_max_severity(static_cast<Severity>(level));
}

void registerLogging(py::module_& m) {
  lumaweave::set_message_sink(forward);
  g_forwarding = true;

  m.def(
      "set_log_level",
      [](const std::string& level) {
        const Severity s = parseLevel(level);
        g_user_level = static_cast<int>(s);
        lumaweave::set_max_severity(s);
      },
      py::arg("level"),
      "Threshold of the library's log records: 'FATAL', 'ERROR', 'WARNING' (the default), 'INFO', "
      "'DEBUG', 'VERBOSE' or 'NONE'. Records that pass go to the Python logger 'lumaweave' at the "
      "matching level; the library's diagnostic lines (steps, geometry, refusals) go there at INFO "
      "(ERROR for failures) whatever the threshold.");
  m.def(
      "log_level", [] { return std::string(lumaweave::severityToString(lumaweave::max_severity())); },
      "The current threshold's tag ('WARN', 'INFO', ...).");
  m.def(
      "_python_exiting",
      [] {
        g_forwarding = false;
        lumaweave::set_message_sink({});
      },
      "Hands the library's messages back to the console (run at exit).");
}

}  // namespace lwpy
