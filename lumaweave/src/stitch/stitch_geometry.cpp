#include "stitch/stitch_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace lumaweave {

StitchGeometry computeStitchGeometry(const cv::Rect& project_rect0, const cv::Rect& project_rect1) {
  StitchGeometry g;
  g.project_rect = project_rect0 | project_rect1;
  for (const cv::Rect& r : {project_rect0, project_rect1}) g.warped_rects.push_back(r - g.project_rect.tl());
  g.overlap = g.warped_rects[0] & g.warped_rects[1];
  const int half_w = g.overlap.width / 2;
  for (int i = 0; i < 2; ++i) {
    cv::Rect out = g.warped_rects[i];
    out.width -= half_w;
    out.x += i * half_w;
    g.output_rects.push_back(out);
    g.crop_rects.push_back(out - g.warped_rects[i].tl());
  }
  g.output_size = cv::Size(int(2 * std::ceil(g.project_rect.width / 2.0)), int(2 * std::ceil(g.project_rect.height / 2.0)));
  return g;
}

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
