/*
 * CommandLine::parse walks argv once, sending bare words, a lone "-" and everything after "--" to
 * the positional list, and matching every other word against the declared Options. A switch is
 * stored with an empty value. Any other option takes the next word unless that word starts with
 * "--", and take checks it by kind through the Option's accept predicate or its choices list.
 * Accepted values go into _values, keyed by flag name, and into _given in command-line order,
 * where integer, word and given read them back. The first refusal stops parsing and leaves its
 * text in error(), and finish turns a non-run status into an exit code.
 */
#include "cli_args.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lwapps {

namespace {

// A value is missing when the list ends or the next word is itself a flag; a negative
// number ("-1") is a value.
bool looksLikeFlag(const char* s) { return s[0] == '-' && s[1] == '-'; }

bool wholeInteger(const char* s, long& out) {
  // Without this check an empty string would pass: strtol leaves end at the start, which is
  // already the terminator, and returns 0.
  if (!*s) return false;
  char* end = nullptr;
  // strtol sets errno only on failure, so a stale value left by an earlier call would otherwise
  // fail a good number.
  errno = 0;
  out = std::strtol(s, &end, 10);
  // A trailing character stops the parse early, so "12x" or "1.5" is refused; a value outside
  // long's range sets ERANGE.
  return errno == 0 && end && !*end;
}

bool wholeNumber(const char* s, double& out) {
  if (!*s) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s, &end);
  // strtod parses "inf" and "nan" completely and without error, so isfinite is what refuses them.
  return errno == 0 && end && !*end && std::isfinite(out);
}

}  // namespace

Option Option::flag(std::string name) {
  // The kind stays at its default kSwitch, so parse records the name without reading a value.
  Option o;
  o.name = std::move(name);
  return o;
}

Option Option::integer(std::string name, long min, long max, std::string expects, std::vector<long> also) {
  Option o;
  o.name = std::move(name);
  o.kind = kInteger;
  o.expects = std::move(expects);
  // take converts the parsed long to double before calling this. For --rangewidth (min 1, also
  // {-1}), "-1" matches an entry of also, and "0" fails both tests.
  o.accept = [min, max, also](double v) {
    for (long a : also)
      if (v == double(a)) return true;
    return v >= double(min) && v <= double(max);
  };
  return o;
}

Option Option::number(std::string name, std::function<bool(double)> accept, std::string expects) {
  Option o;
  o.name = std::move(name);
  o.kind = kNumber;
  o.accept = std::move(accept);
  o.expects = std::move(expects);
  return o;
}

Option Option::word(std::string name, std::string expects, std::string refusal) {
  Option o;
  o.name = std::move(name);
  o.kind = kWord;
  o.expects = std::move(expects);
  o.refusal = std::move(refusal);
  return o;
}

Option Option::choice(std::string name, std::vector<std::string> choices) {
  Option o;
  o.name = std::move(name);
  o.kind = kWord;
  o.expects = "one of ";
  // The names are joined with "|": {"no", "reproj"} gives "one of no|reproj". The kind is kWord,
  // so take checks membership only because choices is not empty.
  for (size_t i = 0; i < choices.size(); ++i) o.expects += (i ? "|" : "") + choices[i];
  o.choices = std::move(choices);
  return o;
}

CommandLine::CommandLine(std::string program, std::vector<Option> options)
    : _program(std::move(program)), _options(std::move(options)) {}

bool CommandLine::take(const Option& option, const char* value) {
  // A missing value is reported as "nothing", and a present one in quotes. A non-empty refusal
  // replaces the composed message entirely.
  const std::string got = value ? "'" + std::string(value) + "'" : std::string("nothing");
  auto refuse = [&] {
    _error = option.refusal.empty() ? option.name + " expects " + option.expects + ", got " + got : option.refusal;
    return false;
  };
  if (!value) return refuse();
  if (option.kind == Option::kInteger) {
    long v = 0;
    if (!wholeInteger(value, v) || !option.accept(double(v))) return refuse();
  } else if (option.kind == Option::kNumber) {
    double v = 0;
    if (!wholeNumber(value, v) || !option.accept(v)) return refuse();
  } else if (!option.choices.empty()) {
    bool known = false;
    for (const std::string& c : option.choices) known = known || c == value;
    if (!known) return refuse();
  }
  // A repeated flag overwrites here, so integer() and word() see the last occurrence, while _given
  // keeps every occurrence in order.
  _values[option.name] = value;
  _given.push_back(option.name);
  _given.push_back(value);
  return true;
}

CommandLine::Status CommandLine::parse(int argc, char** argv) {
  bool flags_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // The lone "-" counts as positional. So does every word once "--" has been seen.
    if (flags_done || arg[0] != '-' || arg[1] == '\0') {
      _positional.push_back(arg);
      continue;
    }
    const std::string a = arg;
    if (a == "--") {
      flags_done = true;
      continue;
    }
    // These return before the rest of argv is read, so flags after them are never checked.
    if (a == "--help" || a == "-h") return kHelp;
    if (a == "--version") return kVersion;
    const Option* option = nullptr;
    for (const Option& o : _options)
      if (o.name == a) option = &o;
    if (!option) {
      _error = "unknown option " + a;
      return kError;
    }
    if (option->kind == Option::kSwitch) {
      // The empty value still makes has() true. _given gets only the name, with no value entry.
      _values[a] = "";
      _given.push_back(a);
      continue;
    }
    // Only a leading "--" marks the next word as a flag, so "-1" is consumed as a value. At the
    // end of argv the value is null, and take refuses with "got nothing".
    const char* value = (i + 1 < argc && !looksLikeFlag(argv[i + 1])) ? argv[++i] : nullptr;
    if (!take(*option, value)) return kError;
  }
  return kRun;
}

long CommandLine::integer(const std::string& name, long fallback) const {
  const auto it = _values.find(name);
  // No error check is needed for values of integer options, since take already required them to
  // parse whole; other stored text is read as far as strtol gets.
  return it == _values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

std::string CommandLine::word(const std::string& name, const std::string& fallback) const {
  const auto it = _values.find(name);
  return it == _values.end() ? fallback : it->second;
}

// kRun also yields 0, so callers test the status for kRun before relying on this.
int finish(const CommandLine& cl, CommandLine::Status status, const std::string& program, const std::string& help) {
  switch (status) {
    case CommandLine::kHelp:
      std::fputs(help.c_str(), stdout);
      return 0;
    case CommandLine::kVersion:
      std::printf("%s %s\n", program.c_str(), LUMAWEAVE_VERSION);
      return 0;
    case CommandLine::kError:
      return fail(program, cl.error() + " (see --help)", 2);
    case CommandLine::kRun:
      break;
  }
  return 0;
}

int fail(const std::string& program, const std::string& message, int code) {
  // Flushing first makes buffered progress lines appear before the error when both streams reach
  // the same terminal or file.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: error: %s\n", program.c_str(), message.c_str());
  return code;
}

}  // namespace lwapps
