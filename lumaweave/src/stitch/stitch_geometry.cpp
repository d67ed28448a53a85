#include "stitch/stitch_geometry.hpp"

#include <algorithm>

namespace lumaweave {

std::vector<cv::Rect> uncoveredRects(cv::Size size, const std::vector<cv::Rect>& covered) {
  const cv::Rect all(cv::Point(), size);
  // Column bands between the rectangles' left and right edges; in each band, the rows no
  // rectangle spanning the band covers.
  std::vector<int> xs{0, size.width};
  for (const cv::Rect& r : covered) {
    const cv::Rect c = r & all;
    xs.push_back(c.x);
    xs.push_back(c.x + c.width);
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::vector<cv::Rect> out;
  for (size_t b = 0; b + 1 < xs.size(); ++b) {
    const int x0 = xs[b], x1 = xs[b + 1];
    std::vector<std::pair<int, int>> spans;  // covered rows of this band
    for (const cv::Rect& r : covered) {
      const cv::Rect c = r & all;
      if (!c.empty() && c.x <= x0 && c.x + c.width >= x1) spans.emplace_back(c.y, c.y + c.height);
    }
    std::sort(spans.begin(), spans.end());
    int y = 0;
    for (const auto& s : spans) {
      if (s.first > y) out.emplace_back(x0, y, x1 - x0, s.first - y);
      y = std::max(y, s.second);
    }
    if (y < size.height) out.emplace_back(x0, y, x1 - x0, size.height - y);
  }
  return out;
}

}  // namespace lumaweave
