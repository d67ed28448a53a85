// Views of one real photo with known cameras, for the panorama program's built-in set, its
// tests and its figures: the photo is laid over the sphere of view directions (or, for scans,
// over a plane) and seen by pinhole cameras; the panorama of any warp surface is rendered
// straight from the photo for comparison with a stitched one.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lwrig {

struct PanoViewSetup {
  cv::Size view_size{480, 360};
  double focal = 420;                               // pixels
  std::vector<double> yaws_deg{-37.5, -12.5, 12.5, 37.5};  // a level pan, left to right
};

class PanoViews {
 public:
  // photo: any BGR image; it is stretched over the directions the views see (plus a margin).
  PanoViews(const cv::Mat& photo, const PanoViewSetup& setup = PanoViewSetup());

  const std::vector<cv::Mat>& views() const { return _views; }
  const PanoViewSetup& setup() const { return _setup; }

  // The panorama of a warp surface (a name the detailed stitcher takes) rendered straight from
  // the photo at `scale` over the union of the views' footprints, and the mask of covered pixels.
  bool truth(const std::string& warp_type, float scale, cv::Mat& panorama, cv::Mat& covered) const;

 private:
  PanoViewSetup _setup;
  cv::Mat _texture;
  double _tex_scale = 1;
  std::vector<cv::Matx33d> _R;
  std::vector<cv::Mat> _views;
};

// Scans: crops of the photo shifted over a plane (an affine set), with the photo region they
// cover as the truth.
struct ScanViews {
  std::vector<cv::Mat> views;
  cv::Mat truth, covered;
};
ScanViews scanViews(const cv::Mat& photo, cv::Size view_size = cv::Size(400, 300));

// How well a stitched panorama matches the truth: the stitched image is registered onto the
// truth with one affine map from SIFT matches (this absorbs the panorama's free placement and
// scale), then compared.
struct PanoScore {
  bool registered = false;
  int inliers = 0;
  double point_error = 0;  // RMS distance (truth pixels) of the matched scene points after the map
  double psnr = 0;         // dB over the covered area (holes count)
  double holes = 0;        // fraction of the covered area left black in the stitched image
};
PanoScore scorePanorama(const cv::Mat& stitched, const cv::Mat& truth, const cv::Mat& covered);

}  // namespace lwrig
