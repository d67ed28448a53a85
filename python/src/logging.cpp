// The library's log threshold from Python.
#include "common.hpp"
#include "lumaweave/logging.hpp"

namespace lwpy {

void registerLogging(py::module_& m) {
  m.def(
      "set_log_level",
      [](const std::string& level) {
        const lumaweave::Severity s = lumaweave::severityFromString(level.c_str());
        if (s == lumaweave::Severity::none && !level.empty() && std::toupper(level[0]) != 'N') {
          throw py::value_error("unknown log level '" + level + "' (FATAL, ERROR, WARNING, INFO, DEBUG, VERBOSE or NONE)");
        }
        lumaweave::set_max_severity(s);
      },
      py::arg("level"),
      "Threshold of the library's records: 'FATAL', 'ERROR', 'WARNING' (the default), 'INFO', "
      "'DEBUG', 'VERBOSE' or 'NONE'. A stitcher or calibrator being built resets it to WARNING.");
  m.def(
      "log_level", [] { return std::string(lumaweave::severityToString(lumaweave::max_severity())); },
      "The current threshold's tag ('WARN', 'INFO', ...).");
}

}  // namespace lwpy
