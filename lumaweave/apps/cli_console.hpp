// What the programs print: their own progress and errors, and the library's messages only
// when asked (--verbose). Warnings of the library (an unknown settings key, ...) always reach
// the user, as one line each on standard error.
#pragma once

#include <functional>
#include <string>

namespace lwapps {

// The program's name for its messages; set once by main.
void setProgram(const std::string& name);
const std::string& program();

// Runs fn while the library's messages (diagnostic lines and log records, one record a line)
// are collected, and returns their text. With `verbose` they are also shown as the library
// writes them. Otherwise only what the user needs is shown: warning records as
// "<program>: warning: <message>" and the library's error lines on standard error, and the
// diagnostic lines `show` accepts (a program's chosen progress lines) on standard output.
std::string quietly(bool verbose, const std::function<void()>& fn,
                    const std::function<bool(const std::string&)>& show = nullptr);

// The message of a library log record line (without time, severity, thread and function), or
// the line itself when it is not a record.
std::string recordText(const std::string& line);

// Lowers OpenCV's own log level while it exists (probing a file that turns out not to be a
// video would otherwise print OpenCV's and GStreamer's complaints before the real reason).
class QuietOpenCV {
 public:
  QuietOpenCV();
  ~QuietOpenCV();
  QuietOpenCV(const QuietOpenCV&) = delete;
  QuietOpenCV& operator=(const QuietOpenCV&) = delete;

 private:
  int _saved;
};

}  // namespace lwapps
