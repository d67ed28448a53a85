/*
 * Forwards the library's messages to rosconsole and, while a ReasonCapture is alive on the calling
 * thread, also into that capture. Captures nest: each constructor saves the thread's current one
 * and its destructor restores it, so only the innermost collects.
 */
#include "library_messages.hpp"

#include <mutex>
#include <sstream>

#include <ros/console.h>

#include "lumaweave/logging.hpp"

namespace lumaweave_ros {

namespace {

thread_local ReasonCapture* t_capture = nullptr;

std::string withoutTrailingNewlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void toRosconsole(const lumaweave::Message& m) {
  using lumaweave::Severity;
  // The raw text is captured before trailing newlines are stripped or empty text skipped.
  if (t_capture) {
    t_capture->append(m.text);
    // Records get a newline so reason() sees each as its own line; diagnostic text is appended as
    // it is.
    if (m.kind == lumaweave::Message::Kind::record) t_capture->append("\n");
  }
  const std::string text = withoutTrailingNewlines(m.text);
  if (text.empty()) return;
  if (m.kind == lumaweave::Message::Kind::diagnostic) {
    ROS_DEBUG_STREAM_NAMED("library", text);
    return;
  }
  switch (m.severity) {
    case Severity::fatal: ROS_FATAL_STREAM_NAMED("library", text); break;
    case Severity::error: ROS_ERROR_STREAM_NAMED("library", text); break;
    case Severity::warning: ROS_WARN_STREAM_NAMED("library", text); break;
    case Severity::info: ROS_INFO_STREAM_NAMED("library", text); break;
    default: ROS_DEBUG_STREAM_NAMED("library", text); break;
  }
}

}  // namespace

void routeLibraryMessages() {
  static std::once_flag once;
  std::call_once(once, [] { lumaweave::set_message_sink(&toRosconsole); });
}

ReasonCapture::ReasonCapture() : _outer(t_capture) { t_capture = this; }

ReasonCapture::~ReasonCapture() { t_capture = _outer; }

// Example: text "step\nrefused: x\n  \n" gives "refused: x", since the blank line is skipped.
std::string ReasonCapture::reason(const std::string& fallback) const {
  std::istringstream in(_text);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return last.empty() ? fallback : last;
}

}  // namespace lumaweave_ros
