// The programs' one argument reader: every flag is declared with what it takes, so a flag that
// needs a value never swallows the next word (an output name, another flag), numbers are read
// whole and range-checked, and each refusal names the flag and what it expected.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lwapps {

struct Option {
  enum Kind { kSwitch, kInteger, kNumber, kWord };
  std::string name;  // "--frames"
  Kind kind = kSwitch;
  // What the value must be, for messages: "a whole number of frames, 1 or more".
  std::string expects;
  // Numbers: the values accepted (after a whole, finite parse).
  std::function<bool(double)> accept;
  // When set, the exact text of the refusal of a missing or unusable value (flags whose
  // messages are fixed by the library they are handed to).
  std::string refusal;
  // Words: the names accepted (empty: any word that is not a flag).
  std::vector<std::string> choices;

  static Option flag(std::string name);
  // An integer in [min, max]; `also` lists single values accepted outside it (-1 for "all").
  static Option integer(std::string name, long min, long max, std::string expects, std::vector<long> also = {});
  static Option number(std::string name, std::function<bool(double)> accept, std::string expects);
  static Option word(std::string name, std::string expects, std::string refusal = std::string());
  static Option choice(std::string name, std::vector<std::string> choices);
};

class CommandLine {
 public:
  enum Status { kRun, kHelp, kVersion, kError };

  CommandLine(std::string program, std::vector<Option> options);

  // Reads argv[1..argc-1]. --help/-h and --version are answered by the caller (see finish);
  // "--" ends the flags.
  Status parse(int argc, char** argv);
  const std::string& error() const { return _error; }

  bool has(const std::string& name) const { return _values.count(name) > 0; }
  long integer(const std::string& name, long fallback) const;
  std::string word(const std::string& name, const std::string& fallback = std::string()) const;
  const std::vector<std::string>& positional() const { return _positional; }
  // The flags and values in their order on the command line (for a library's own parser).
  const std::vector<std::string>& given() const { return _given; }

 private:
  bool take(const Option& option, const char* value);

  std::string _program;
  std::vector<Option> _options;
  std::map<std::string, std::string> _values;
  std::vector<std::string> _positional, _given;
  std::string _error;
};

// The exit status for a parse result other than kRun: help (on standard output, 0), the
// version (0) or the one-line refusal (standard error, 2).
int finish(const CommandLine& cl, CommandLine::Status status, const std::string& program, const std::string& help);

// "lumaweave-stitch: error: <message>" on standard error; returns `code`.
int fail(const std::string& program, const std::string& message, int code = 1);

}  // namespace lwapps
