/*
 * Supports the settings reader with typo suggestions. It provides a case-insensitive edit distance
 * that counts a swap of adjacent letters as one edit, and a search for the nearest known key
 * within a small limit. It also describes a mismatched JSON value in words and warns about keys no
 * read asked for. Keys of either settings document are exempt from those warnings and are offered
 * as suggestions alongside the keys this reader looked up.
 */
#include "common/json_read.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "logging/log.hpp"

namespace lumaweave {
namespace json {

namespace {

// Edit distance with adjacent transpositions, ignoring case.
size_t distance(const std::string& a, const std::string& b) {
  auto same = [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); };
  const size_t n = a.size(), m = b.size();
  // Cell [i][j] holds the distance between the first i letters of a and the first j letters of b;
  // row 0 and column 0 are the cost of pure insertions or deletions.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      // A swap of two adjacent letters costs 1, so "hessain" against "hessian" is 1, not 2.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

// One document often serves both the stitcher and the calibrator (the ROS node keeps one for
// both), so a key of either is never reported as unknown by the other.
const std::set<std::string>& documentKeys() {
  static const std::set<std::string> keys{
      "cameras_info", "cameras_calib", "warping_mode", "expos_comp_mode", "expos_comp_nr_feeds",
      "expos_comp_nr_filter", "expos_comp_block_size", "expos_comp_scale", "expos_comp_interval", "blending_mode",
      "num_bands", "seam_find_mode", "seamFindIter", "seamFindTermCost", "seamFindWindowMin", "seamFindWindowMax",
      "seamFindBadPenalty", "seamFindMaxBfs", "seamFindGapWidth", "seamFindScale", "seamFindMargin",
      "fused_warping", "seamless", "detect_scale", "min_matches", "hessian_thresh", "match_conf",
      "ransac_threshold", "bundle_adjust", "ba_conf_thresh", "ba_refine_mask", "wave_correct", "warp_type"};
  return keys;
}

}  // namespace

std::string closestKey(const std::string& key, const std::set<std::string>& known) {
  // Close enough to be a slip: a third of the key's letters at most (and never more than 3).
  const size_t limit = std::min<size_t>(3, std::max<size_t>(1, key.size() / 3));
  std::string best;
  // Starting one past the limit accepts only distances within it. Because only a strictly smaller
  // distance replaces the best, ties go to the first key in the set's alphabetical order.
  size_t best_d = limit + 1;
  for (const std::string& k : known) {
    const size_t d = distance(key, k);
    if (d < best_d) {
      best_d = d;
      best = k;
    }
  }
  return best;
}

std::string Reader::describe(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::stringValue: return "the string \"" + value.asString() + "\"";
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::arrayValue: return "an array";
    case Json::objectValue: return "an object";
    default: break;
  }
  // Integer and real values fall through to here and print compactly on one line, e.g. "the number
  // 1.5".
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return "the number " + Json::writeString(writer, value);
}

void Reader::warnUnknownKeys() const {
  // A root that is not an object has no member names to check.
  if (!_root.isObject()) return;
  for (const std::string& key : _root.getMemberNames()) {
    if (_known.count(key) || documentKeys().count(key)) continue;
    // Suggestions draw on the document keys and on the keys this reader looked up, so a slip in a
    // key only this reader knows still finds its match.
    std::set<std::string> candidates = documentKeys();
    candidates.insert(_known.begin(), _known.end());
    const std::string close = closestKey(key, candidates);
    if (close.empty())
      LOGW << "unknown key '" << key << "'";
    else
      LOGW << "unknown key '" << key << "' (did you mean '" << close << "'?)";
  }
}

}  // namespace json
}  // namespace lumaweave
