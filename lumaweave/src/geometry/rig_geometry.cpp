/*
 * Places two projected rectangles in one output frame and splits their overlap at its middle
 * column.
 */
#include "geometry/rig_geometry.hpp"

#include <cmath>

namespace lumaweave {

StitchGeometry computeStitchGeometry(const cv::Rect& project_rect0, const cv::Rect& project_rect1) {
  StitchGeometry g;
  g.project_rect = project_rect0 | project_rect1;
  for (const cv::Rect& r : {project_rect0, project_rect1}) g.warped_rects.push_back(r - g.project_rect.tl());
  g.overlap = g.warped_rects[0] & g.warped_rects[1];
  // With an overlap 7 wide, half_w is 3: camera 0 loses its 3 rightmost columns, camera 1 its 3
  // leftmost, and both output rects keep the middle column.
  const int half_w = g.overlap.width / 2;
  for (int i = 0; i < 2; ++i) {
    cv::Rect out = g.warped_rects[i];
    out.width -= half_w;
    out.x += i * half_w;
    g.output_rects.push_back(out);
    g.crop_rects.push_back(out - g.warped_rects[i].tl());
  }
  // Each side is rounded up to even, so a width of 1001 gives 1002.
  g.output_size = cv::Size(int(2 * std::ceil(g.project_rect.width / 2.0)), int(2 * std::ceil(g.project_rect.height / 2.0)));
  return g;
}

}  // namespace lumaweave
