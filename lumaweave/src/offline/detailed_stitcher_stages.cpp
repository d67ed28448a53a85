// Name -> OpenCV building block for the detailed stitcher's stages. Debian's OpenCV has no CUDA
// classes: the GPU variants (matcher, warpers, graph cut) are the CPU classes here.
#include "detailed_stitcher_stages.hpp"

#include <cmath>
#include <iostream>

#include "lumaweave/surf.hpp"
#include "logging/log.hpp"

namespace lumaweave {
namespace offline {

// Each name maps to a detector with fixed parameters. An unknown name gives an empty pointer,
// which the caller has to test.
cv::Ptr<cv::Feature2D> createFeatureFinder(const std::string& type) {
  if (type == "orb") return cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
  if (type == "akaze")
    return cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.001f, 4, 4, cv::KAZE::DIFF_PM_G2);
  // "surf" uses lumaweave's own SURF class rather than an OpenCV one.
  if (type == "surf") return lumaweave::SURF::create(100, 4, 3, false, false);
  if (type == "sift") return cv::SIFT::create(0, 3, 0.04, 10, 1.6);
  return {};
}

// The matcher confidence and try_cuda come from the settings. "affine" wins over range_width,
// which only affects the homography matchers.
cv::Ptr<cv::detail::FeaturesMatcher> createMatcher(const DetailedStitcher::Settings& s) {
  if (s.matcher_type == "affine")
    return cv::makePtr<cv::detail::AffineBestOf2NearestMatcher>(false, s.try_cuda, s.match_conf);
  // -1 means no range limit, so every image is matched against every other.
  if (s.range_width == -1) return cv::makePtr<cv::detail::BestOf2NearestMatcher>(s.try_cuda, s.match_conf);
  return cv::makePtr<cv::detail::BestOf2NearestRangeMatcher>(s.range_width, s.try_cuda, s.match_conf);
}

// Returns an empty pointer for any name other than the four listed.
cv::Ptr<cv::detail::BundleAdjusterBase> createBundleAdjuster(const std::string& cost_func) {
  if (cost_func == "reproj") return cv::makePtr<cv::detail::BundleAdjusterReproj>();
  if (cost_func == "ray") return cv::makePtr<cv::detail::BundleAdjusterRay>();
  if (cost_func == "affine") return cv::makePtr<cv::detail::BundleAdjusterAffinePartial>();
  if (cost_func == "no") return cv::makePtr<cv::detail::NoBundleAdjuster>();
  return {};
}

// For the compressed and Panini warpers, the two numbers in the name are the A and B values passed
// to the constructor. For example, "paniniA1.5B1" becomes PaniniWarper(1.5, 1).
cv::Ptr<cv::WarperCreator> createWarperCreator(const std::string& type) {
  if (type == "plane") return cv::makePtr<cv::PlaneWarper>();
  if (type == "affine") return cv::makePtr<cv::AffineWarper>();
  if (type == "cylindrical") return cv::makePtr<cv::CylindricalWarper>();
  if (type == "spherical") return cv::makePtr<cv::SphericalWarper>();
  if (type == "fisheye") return cv::makePtr<cv::FisheyeWarper>();
  if (type == "stereographic") return cv::makePtr<cv::StereographicWarper>();
  if (type == "compressedPlaneA2B1") return cv::makePtr<cv::CompressedRectilinearWarper>(2.f, 1.f);
  if (type == "compressedPlaneA1.5B1") return cv::makePtr<cv::CompressedRectilinearWarper>(1.5f, 1.f);
  if (type == "compressedPlanePortraitA2B1") return cv::makePtr<cv::CompressedRectilinearPortraitWarper>(2.f, 1.f);
  if (type == "compressedPlanePortraitA1.5B1")
    return cv::makePtr<cv::CompressedRectilinearPortraitWarper>(1.5f, 1.f);
  if (type == "paniniA2B1") return cv::makePtr<cv::PaniniWarper>(2.f, 1.f);
  if (type == "paniniA1.5B1") return cv::makePtr<cv::PaniniWarper>(1.5f, 1.f);
  if (type == "paniniPortraitA2B1") return cv::makePtr<cv::PaniniPortraitWarper>(2.f, 1.f);
  if (type == "paniniPortraitA1.5B1") return cv::makePtr<cv::PaniniPortraitWarper>(1.5f, 1.f);
  if (type == "mercator") return cv::makePtr<cv::MercatorWarper>();
  if (type == "transverseMercator") return cv::makePtr<cv::TransverseMercatorWarper>();
  return {};
}

// Covers every name that Settings accepts for --seam. Any other name gives an empty pointer.
cv::Ptr<cv::detail::SeamFinder> createSeamFinder(const std::string& type) {
  using cv::detail::GraphCutSeamFinderBase;
  if (type == "no") return cv::makePtr<cv::detail::NoSeamFinder>();
  if (type == "voronoi") return cv::makePtr<cv::detail::VoronoiSeamFinder>();
  if (type == "gc_color") return cv::makePtr<cv::detail::GraphCutSeamFinder>(GraphCutSeamFinderBase::COST_COLOR);
  if (type == "gc_colorgrad")
    return cv::makePtr<cv::detail::GraphCutSeamFinder>(GraphCutSeamFinderBase::COST_COLOR_GRAD);
  if (type == "dp_color") return cv::makePtr<cv::detail::DpSeamFinder>(cv::detail::DpSeamFinder::COLOR);
  if (type == "dp_colorgrad") return cv::makePtr<cv::detail::DpSeamFinder>(cv::detail::DpSeamFinder::COLOR_GRAD);
  return {};
}

// Builds the compensator from the OpenCV kind number, then sets options on whichever of the three
// families it belongs to. The "no" kind matches none of them and is returned unchanged.
cv::Ptr<cv::detail::ExposureCompensator> createCompensator(const DetailedStitcher::Settings& s) {
  cv::Ptr<cv::detail::ExposureCompensator> compensator =
      cv::detail::ExposureCompensator::createDefault(s.expos_comp_type);
  if (auto* gc = dynamic_cast<cv::detail::GainCompensator*>(compensator.get())) {
    gc->setNrFeeds(s.expos_comp_nr_feeds);
  } else if (auto* cc = dynamic_cast<cv::detail::ChannelsCompensator*>(compensator.get())) {
    cc->setNrFeeds(s.expos_comp_nr_feeds);
  } else if (auto* bc = dynamic_cast<cv::detail::BlocksCompensator*>(compensator.get())) {
    bc->setNrFeeds(s.expos_comp_nr_feeds);
    bc->setNrGainsFilteringIterations(s.expos_comp_nr_filtering);
    bc->setBlockSize(s.expos_comp_block_size, s.expos_comp_block_size);
  }
  return compensator;
}

cv::Ptr<cv::detail::Blender> createBlender(const DetailedStitcher::Settings& s, cv::Size dst_size) {
  cv::Ptr<cv::detail::Blender> blender = cv::detail::Blender::createDefault(s.blend_type, s.try_cuda);
  // The blend width in pixels scales with the panorama's diagonal-like size. For example,
  // 4000x2000 gives sqrt(8e6) ≈ 2828, and a strength of 5 turns that into about 141.4.
  const float blend_width = std::sqrt(static_cast<float>(dst_size.area())) * s.blend_strength / 100.f;
  // A strength of 0, or a tiny panorama, gives less than one pixel. The chosen blender is then
  // replaced by no blending.
  if (blend_width < 1.f) {
    blender = cv::detail::Blender::createDefault(cv::detail::Blender::NO, s.try_cuda);
  } else if (auto* mb = dynamic_cast<cv::detail::MultiBandBlender*>(blender.get())) {
    // Bands = ceil(log2(width)) - 1. A width of 141.4 gives log2 ≈ 7.14, which rounds up to 8 and
    // yields 7 bands.
    mb->setNumBands(static_cast<int>(std::ceil(std::log(blend_width) / std::log(2.)) - 1.));
    LW_OUT << "Multi-band blender, number of bands: " << mb->numBands() << std::endl;
  } else if (auto* fb = dynamic_cast<cv::detail::FeatherBlender*>(blender.get())) {
    // Sharpness is the inverse of the width, so 141.4 pixels gives about 0.0071. Wider blending
    // means a softer feather.
    fb->setSharpness(1.f / blend_width);
    LW_OUT << "Feather blender, sharpness: " << fb->sharpness() << std::endl;
  }
  return blender;
}

}  // namespace offline
}  // namespace lumaweave
