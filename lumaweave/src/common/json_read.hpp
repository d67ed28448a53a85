// Internal: reading a settings document's keys into members. A missing key keeps the member's
// value; a value of the wrong kind throws Json::LogicError (jsoncpp's conversions) naming the
// key; keys the document holds but nobody reads are reported as warnings, with the known key
// they most resemble.
#pragma once

#include <set>
#include <string>

#include <json/json.h>

namespace lumaweave {
namespace json {

class Reader {
 public:
  explicit Reader(const Json::Value& root) : _root(root) {}

  void read(const char* key, std::string& out) {
    if (has(key)) out = convert(key, "a string", [](const Json::Value& v) { return v.asString(); });
  }
  void read(const char* key, int& out) {
    if (has(key)) out = convert(key, "an integer", [](const Json::Value& v) { return v.asInt(); });
  }
  void read(const char* key, double& out) {
    if (has(key)) out = convert(key, "a number", [](const Json::Value& v) { return v.asDouble(); });
  }
  void read(const char* key, bool& out) {
    if (has(key)) out = convert(key, "true or false", [](const Json::Value& v) { return v.asBool(); });
  }
  // Integers truncate a fractional number toward zero, also where the member is a float.
  void readInt(const char* key, float& out) {
    if (has(key)) out = float(convert(key, "an integer", [](const Json::Value& v) { return v.asInt(); }));
  }
  void readReal(const char* key, float& out) {
    if (has(key)) out = float(convert(key, "a number", [](const Json::Value& v) { return v.asDouble(); }));
  }

  // Logs a warning for every key of the document that no read asked for.
  void warnUnknownKeys() const;

 private:
  // isMember on a root that is neither an object nor null throws Json::LogicError (jsoncpp's
  // own rule for a root that is an array, a number or a string).
  bool has(const char* key) {
    _known.insert(key);
    return _root.isMember(key);
  }
  template <class Fn> auto convert(const char* key, const char* expected, Fn&& fn) -> decltype(fn(Json::Value())) {
    try {
      return fn(_root[key]);
    } catch (const Json::LogicError& e) {
      Json::throwLogicError("settings key '" + std::string(key) + "' expects " + expected + ", got " +
                            describe(_root[key]) + " (" + e.what() + ")");
    }
  }
  static std::string describe(const Json::Value& value);

  const Json::Value& _root;
  std::set<std::string> _known;
};

// The known key closest to `key` (a small edit distance, ignoring case), or "".
std::string closestKey(const std::string& key, const std::set<std::string>& known);

}  // namespace json
}  // namespace lumaweave
