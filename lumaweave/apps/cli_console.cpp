/*
 * quietly installs a temporary library message sink that collects the text of every message while
 * deciding what reaches the terminal, and it restores the previous sink when fn returns or throws.
 * recordText strips the time, severity, thread and function prefix from a log record line, using
 * one regex built on first use. QuietOpenCV silences OpenCV's log for its own lifetime and then
 * puts back the level it found. The name set through setProgram prefixes the warning lines.
 */
#include "cli_console.hpp"

#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>

#include <opencv2/core/utils/logger.hpp>

#include "lumaweave/logging.hpp"

namespace lwapps {

namespace {

std::string g_program = "lumaweave";

const std::regex& recordPattern() {
  // The whole line must match. Group 2 is the message, and any line that does not match is
  // returned unchanged by recordText.
  static const std::regex record(R"(^\d{4}-\d\d-\d\d [0-9:.]+ ([A-Z]+) +\[\d+\] \[[^\]]*\] (.*)$)");
  return record;
}

}  // namespace

void setProgram(const std::string& name) { g_program = name; }
const std::string& program() { return g_program; }

std::string recordText(const std::string& line) {
  std::smatch m;
  return std::regex_match(line, m, recordPattern()) ? std::string(m[2]) : line;
}

std::string quietly(bool verbose, const std::function<void()>& fn,
                    const std::function<bool(const std::string&)>& show) {
  // The sink captures this mutex and text by reference. They stay valid because restore, declared
  // after them, is destroyed first and removes the sink.
  std::mutex mutex;  // the pipeline's stage threads may report too
  std::string text;
  auto sink = [&](const lumaweave::Message& m) {
    std::lock_guard<std::mutex> lock(mutex);
    text += m.text;
    // Records get a line break each; other messages are appended as they come.
    if (m.kind == lumaweave::Message::Kind::record) text += '\n';
    if (verbose) {
      lumaweave::write_default_message(m);
    } else if (m.kind == lumaweave::Message::Kind::record) {
      if (m.severity == lumaweave::Severity::warning)
        std::fprintf(stderr, "%s: warning: %s\n", g_program.c_str(), m.text.c_str());
    } else if (m.severity <= lumaweave::Severity::error) {
      lumaweave::write_default_message(m);
    } else if (show) {
      std::istringstream lines(m.text);
      std::string line;
      while (std::getline(lines, line))
        if (show(line)) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  };
  struct Restore {
    lumaweave::MessageSink previous;
    ~Restore() { lumaweave::set_message_sink(std::move(previous)); }
  } restore{lumaweave::set_message_sink(sink)};
  fn();
  return text;
}

QuietOpenCV::QuietOpenCV()
    : _saved(int(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT))) {}

QuietOpenCV::~QuietOpenCV() { cv::utils::logging::setLogLevel(cv::utils::logging::LogLevel(_saved)); }

}  // namespace lwapps
