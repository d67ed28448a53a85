// The library's diagnostic lines and log records, inside a ROS process.
#pragma once

#include <string>

namespace lumaweave_ros {

// Sends everything the library says to rosconsole (logger "ros.lumaweave_ros.library"):
// diagnostic lines (steps, geometry dumps, refusals) at debug level, log records at their own
// severity. Installed once per process; every node and nodelet in it shares it.
void routeLibraryMessages();

// While alive, collects what the library says on this thread (it still goes to rosconsole
// too), so a service can answer with the library's own reason for a refusal.
class ReasonCapture {
 public:
  ReasonCapture();
  ~ReasonCapture();
  ReasonCapture(const ReasonCapture&) = delete;
  ReasonCapture& operator=(const ReasonCapture&) = delete;

  // The last non-empty line collected, or fallback when the library said nothing.
  std::string reason(const std::string& fallback) const;

  void append(const std::string& text) { _text += text; }

 private:
  std::string _text;
  ReasonCapture* _outer;
};

}  // namespace lumaweave_ros
