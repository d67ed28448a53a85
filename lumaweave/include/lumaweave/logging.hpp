// Logging set-up of liblumaweave.
//
// The library writes its records through one console sink on standard output. Severities
// follow the usual six-level scheme (FATAL .. VERB); the numeric values are part of the
// interface because host programs sometimes store them in their own configuration.
//
// A host program that wants the library's text elsewhere (rosconsole, its own log, the
// answer to a request) installs a message sink: every diagnostic line and every record that
// passes the threshold then goes to the sink instead of standard output.
#pragma once

#include <functional>
#include <string>

namespace lumaweave {

enum class Severity : int {
  none = 0,
  fatal = 1,
  error = 2,
  warning = 3,
  info = 4,
  debug = 5,
  verbose = 6,
};

// Maps a level name to a severity by its first letter, case-insensitively: D debug,
// E error, F fatal, I info, V verbose, W warning; anything else (also an empty string or a
// null pointer) gives none.
Severity severityFromString(const char* str);

// The short record tag of a severity: "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB",
// "NONE".
const char* severityToString(Severity severity);

// Set-up performed by the stitcher and calibrator constructors: prints
// "Enable console log: <level_name>", converts the name with severityFromString and makes
// the result the threshold of the one console sink of the process (created on first use,
// shared by every stitcher and calibrator, never duplicated).
void setup_console_logging(const std::string& level_name);

// Threshold of the console sink: records whose severity is numerically above it are
// dropped. Until a set-up call it is warning. Safe to call from any thread.
void set_max_severity(Severity severity);
Severity max_severity();

// Forces buffered records out to standard output (every record is already flushed as it
// is written; this is for callers that redirect the stream).
void flush_log();

// One piece of text from the library.
struct Message {
  enum class Kind {
    // A plain diagnostic line (a step, a refusal, a geometry dump), printed as it stands
    // and not subject to the threshold.
    diagnostic,
    // A log record that passed the threshold.
    record,
  };
  Kind kind;
  // Records: their severity. Diagnostics: info for those meant for standard output, error
  // for those meant for standard error.
  Severity severity;
  // Records: the function and line that wrote them. Diagnostics: "" and 0.
  const char* function;
  int line;
  // Diagnostics: the text exactly as it would be printed, usually ending in '\n' (one
  // message may hold several lines). Records: the message alone, without time, tag,
  // thread or function, and without a newline.
  std::string text;
};

// Receives messages on the thread that produced them, possibly from several threads at
// once; it must not throw (an exception is swallowed) and should return quickly, since the
// library's stage threads wait for it.
using MessageSink = std::function<void(const Message&)>;

// Makes sink the destination of every message of the process from now on and returns the
// previous one (an empty function when it was the default). An empty sink restores the
// default, write_default_message. Safe to call from any thread, also while messages are
// being written; a message already under way may still reach the previous sink.
MessageSink set_message_sink(MessageSink sink);

// What the library does without a sink: diagnostics are written as they stand to standard
// output (or standard error), records are laid out with time, tag, thread and function@line
// on standard output. A sink may call it to keep the console text.
void write_default_message(const Message& message);

}  // namespace lumaweave
