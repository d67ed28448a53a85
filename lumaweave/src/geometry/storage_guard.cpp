#include "geometry/storage_guard.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <json/json.h>

namespace lumaweave {

namespace {

bool starts_with(const std::string& text, size_t at, const char* prefix) {
  return text.compare(at, std::strlen(prefix), prefix) == 0;
}

int line_at(const std::string& text, size_t at) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + std::min(at, text.size()), '\n'));
}

// ---------------------------------------------------------------------------------------
// YAML: libyaml, after showing it OpenCV's dialect as plain YAML 1.1.

// OpenCV writes "%YAML:1.0", which no YAML parser takes, and also reads "%YAML 1.x". The line
// becomes a comment of the same length, so libyaml's line numbers stay those of the file.
bool adapt_version_line(std::string& text) {
  size_t i = 5;  // after "%YAML"
  if (i >= text.size() || (text[i] != ':' && text[i] != ' ')) return false;
  if (!starts_with(text, i + 1, "1.")) return false;
  i += 3;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\r')) ++i;
  if (i < text.size() && text[i] != '\n') return false;
  text[0] = '#';
  return true;
}

// OpenCV stores strings byte for byte, so a calibration time formatted in a Latin-1 locale is
// not UTF-8. A byte that starts no valid UTF-8 sequence becomes U+FFFD: like any non-ASCII
// character it is never YAML syntax, so the structure libyaml sees is the file's.
std::string valid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t len = 0;
    unsigned min = 0, cp = 0;
    if (c < 0x80) len = 1, cp = c;
    else if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct YamlParser {
  yaml_parser_t parser;
  YamlParser() { yaml_parser_initialize(&parser); }
  ~YamlParser() { yaml_parser_delete(&parser); }
};

struct YamlEvent {
  yaml_event_t event;
  ~YamlEvent() { yaml_event_delete(&event); }
};

std::string yaml_problem(const std::string& file_text) {
  std::string text = file_text;
  if (!adapt_version_line(text)) return "YAML: unsupported version line (OpenCV writes %YAML:1.0) at line 1";
  text = valid_utf8(text);

  YamlParser p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  struct Frame {
    bool mapping;
    bool expect_key;
  };
  std::vector<Frame> open;
  int documents = 0;
  for (;;) {
    YamlEvent e;
    if (!yaml_parser_parse(&p.parser, &e.event)) {
      std::memset(&e.event, 0, sizeof(e.event));  // nothing to free after a failure
      const char* what = p.parser.problem ? p.parser.problem : "malformed text";
      return std::string("YAML: ") + what + " at line " + std::to_string(p.parser.problem_mark.line + 1);
    }
    const yaml_event_t& ev = e.event;
    const std::string where = " at line " + std::to_string(ev.start_mark.line + 1);
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return {};
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return "YAML: more than one document" + where;
        continue;
      case YAML_ALIAS_EVENT:
        return "YAML: aliases are not supported" + where;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open.pop_back();
        break;  // the collection is a finished node of its parent
      case YAML_SCALAR_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool is_scalar = ev.type == YAML_SCALAR_EVENT;
        const bool is_mapping = ev.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor = is_scalar ? ev.data.scalar.anchor
                                  : is_mapping ? ev.data.mapping_start.anchor
                                               : ev.data.sequence_start.anchor;
        const yaml_char_t* tag = is_scalar ? ev.data.scalar.tag
                               : is_mapping ? ev.data.mapping_start.tag
                                            : ev.data.sequence_start.tag;
        if (anchor) return "YAML: anchors are not supported" + where;
        // OpenCV tags only its own types, all of them mappings ("!!opencv-matrix").
        if (tag && !(is_mapping && starts_with(reinterpret_cast<const char*>(tag), 0, "tag:yaml.org,2002:opencv-")))
          return std::string("YAML: unsupported tag ") + reinterpret_cast<const char*>(tag) + where;
        if (is_scalar && (ev.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                          ev.data.scalar.style == YAML_FOLDED_SCALAR_STYLE))
          return "YAML: block scalars are not supported" + where;
        if (open.empty()) {
          // The root is a block mapping, or nothing at all (an empty document).
          const bool empty = is_scalar && ev.data.scalar.length == 0 && ev.data.scalar.plain_implicit;
          const bool block_map = is_mapping && ev.data.mapping_start.style == YAML_BLOCK_MAPPING_STYLE;
          if (!empty && !block_map) return "YAML: the top level is not a mapping" + where;
        } else if (open.back().mapping && open.back().expect_key) {
          if (!is_scalar || ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE || ev.data.scalar.length == 0)
            return "YAML: a key is not a plain name" + where;
        }
        if (!is_scalar) {
          if (open.size() >= static_cast<size_t>(kMaxStorageNesting)) return "YAML: nested too deeply" + where;
          open.push_back({is_mapping, true});
          continue;
        }
        break;
      }
      default:
        continue;
    }
    // A node just ended: inside a mapping, keys and values alternate.
    if (!open.empty() && open.back().mapping) open.back().expect_key = !open.back().expect_key;
  }
}

// ---------------------------------------------------------------------------------------
// JSON: jsoncpp in strict mode.

std::string json_problem(const std::string& file_text) {
  // OpenCV writes non-finite reals in YAML's words even in JSON (.Nan, .Inf, -.Inf); outside
  // strings they are shown to the JSON parser as a number of the same length.
  std::string text = file_text;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // jsoncpp skips comments even in strict mode; JSON has none and OpenCV reads none.
    if (c == '/') return "JSON: comment at line " + std::to_string(line_at(text, i));
    for (const char* word : {"-.Inf", "+.Inf", ".Inf", ".Nan"}) {
      const size_t len = std::strlen(word);
      if (text.compare(i, len, word) == 0) {
        text.replace(i, len, "0" + std::string(len - 1, ' '));
        i += len - 1;
        break;
      }
    }
  }

  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = kMaxStorageNesting;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      const size_t end = errors.find('\n', errors.find('\n') + 1);  // "* Line n, Column m" + why
      return "JSON: " + errors.substr(0, end);
    }
  } catch (const std::exception& e) {  // jsoncpp throws past its stack limit
    return std::string("JSON: ") + e.what();
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// XML: one pass over the subset OpenCV writes (declaration, comments, elements with
// double-quoted attributes, text with the predefined and numeric entities). Nesting is kept
// on an explicit stack, so the scan itself is linear and cannot overflow.

bool name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool name_char(char c) {
  return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class XmlScan {
 public:
  explicit XmlScan(const std::string& text) : s_(text) {}

  std::string problem() {
    for (size_t k = 0; k < s_.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c < 0x20 && !space(s_[k])) return fail(k, "control character");
    }
    const size_t decl_end = s_.find("?>");
    if (decl_end == std::string::npos || s_.find('<', 1) < decl_end) return fail(0, "unterminated declaration");
    i_ = decl_end + 2;
    bool root_seen = false;
    for (;;) {
      while (i_ < s_.size() && space(s_[i_])) ++i_;
      if (i_ == s_.size()) return root_seen ? std::string() : fail(i_, "no root element");
      if (starts_with(s_, i_, "<!--")) {
        if (!skip_comment()) return fail(i_, "unterminated comment");
      } else if (!root_seen && s_[i_] == '<') {
        const std::string why = element();
        if (!why.empty()) return fail(i_, why);
        root_seen = true;
      } else {
        return fail(i_, "text outside the root element");
      }
    }
  }

 private:
  std::string fail(size_t at, const std::string& why) const {
    return "XML: " + why + " at line " + std::to_string(line_at(s_, at));
  }

  bool skip_comment() {
    const size_t end = s_.find("-->", i_ + 4);
    if (end == std::string::npos) return false;
    i_ = end + 3;
    return true;
  }

  std::string name(std::string& out) {
    if (i_ >= s_.size() || !name_start(s_[i_])) return "bad name";
    const size_t from = i_;
    while (i_ < s_.size() && name_char(s_[i_])) ++i_;
    out = s_.substr(from, i_ - from);
    return {};
  }

  void skip_space() {
    while (i_ < s_.size() && space(s_[i_])) ++i_;
  }

  // From '<' of the root element to just past its end tag.
  std::string element() {
    std::vector<std::string> open;
    do {
      if (starts_with(s_, i_, "<!--")) {
        if (!skip_comment()) return "unterminated comment";
      } else if (starts_with(s_, i_, "</")) {
        if (open.empty()) return "end tag without start tag";
        i_ += 2;
        std::string tag;
        if (!name(tag).empty()) return "bad end tag";
        skip_space();
        if (i_ >= s_.size() || s_[i_] != '>') return "unterminated end tag";
        if (tag != open.back()) return "end tag </" + tag + "> does not match <" + open.back() + ">";
        ++i_;
        open.pop_back();
      } else {
        ++i_;  // '<'
        std::string tag;
        if (!name(tag).empty()) return "unsupported markup";
        const std::string why = attributes();
        if (!why.empty()) return why;
        if (s_[i_] == '/') {
          i_ += 2;  // "/>"
        } else {
          ++i_;  // '>'
          if (open.size() >= static_cast<size_t>(kMaxStorageNesting)) return "nested too deeply";
          open.push_back(tag);
        }
      }
      if (open.empty()) break;
      const std::string why = text();
      if (!why.empty()) return why;
      if (i_ >= s_.size()) return "<" + open.back() + "> is not closed";
    } while (!open.empty());
    return {};
  }

  // Up to '>' or "/>" of a start tag, which stays unconsumed.
  std::string attributes() {
    for (;;) {
      const size_t before = i_;
      skip_space();
      if (i_ >= s_.size()) return "unterminated tag";
      if (s_[i_] == '>' || starts_with(s_, i_, "/>")) return {};
      if (i_ == before) return "bad tag";
      std::string attr;
      if (!name(attr).empty()) return "bad attribute";
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '=') return "bad attribute";
      ++i_;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return "bad attribute value";
      const size_t end = s_.find('"', i_ + 1);
      if (end == std::string::npos) return "unterminated attribute value";
      const std::string value = s_.substr(i_ + 1, end - i_ - 1);
      if (value.find('<') != std::string::npos || value.find('&') != std::string::npos)
        return "bad attribute value";
      i_ = end + 1;
    }
  }

  // Character data up to the next '<'.
  std::string text() {
    while (i_ < s_.size() && s_[i_] != '<') {
      if (s_[i_] == '&' && !entity()) return "bad entity";
      ++i_;
    }
    return {};
  }

  // At '&': a predefined or numeric entity; leaves i_ on its ';'.
  bool entity() {
    for (const char* e : {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"}) {
      if (starts_with(s_, i_, e)) {
        i_ += std::strlen(e) - 1;
        return true;
      }
    }
    if (!starts_with(s_, i_, "&#")) return false;
    size_t k = i_ + 2;
    const bool hex = k < s_.size() && s_[k] == 'x';
    if (hex) ++k;
    const size_t digits = k;
    while (k < s_.size() && k - digits < 8 &&
           (std::isdigit(static_cast<unsigned char>(s_[k])) || (hex && std::isxdigit(static_cast<unsigned char>(s_[k])))))
      ++k;
    if (k == digits || k >= s_.size() || s_[k] != ';') return false;
    i_ = k;
    return true;
  }

  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

std::string storage_text_problem(const std::string& text) {
  if (text.size() > kMaxStorageBytes) return "larger than any camera file";
  if (text.find('\0') != std::string::npos) return "NUL byte at line " + std::to_string(line_at(text, text.find('\0')));
  if (starts_with(text, 0, "%YAML")) return yaml_problem(text);
  if (starts_with(text, 0, "<?xml")) return XmlScan(text).problem();
  if (starts_with(text, 0, "{")) return json_problem(text);
  return "not a YAML, XML or JSON storage file";
}

}  // namespace lumaweave
