// Internal: reading a settings document's keys into members; a missing key keeps the member's
// value, a value of the wrong kind throws Json::LogicError (jsoncpp's conversions).
#pragma once

#include <string>

#include <json/json.h>

namespace lumaweave {
namespace json {

inline void read(const Json::Value& root, const char* key, std::string& out) {
  if (root.isMember(key)) out = root[key].asString();
}
inline void read(const Json::Value& root, const char* key, int& out) {
  if (root.isMember(key)) out = root[key].asInt();
}
inline void read(const Json::Value& root, const char* key, double& out) {
  if (root.isMember(key)) out = root[key].asDouble();
}
inline void read(const Json::Value& root, const char* key, bool& out) {
  if (root.isMember(key)) out = root[key].asBool();
}

}  // namespace json
}  // namespace lumaweave
