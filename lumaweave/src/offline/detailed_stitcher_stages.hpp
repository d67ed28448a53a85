// The building blocks the detailed stitcher picks by name: each returns an empty pointer for a
// name it does not know.
#pragma once

#include <string>

#include <opencv2/features2d.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <opencv2/stitching/detail/matchers.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>
#include <opencv2/stitching/warpers.hpp>

#include "lumaweave/detailed_stitcher.hpp"

namespace lumaweave {
namespace offline {

cv::Ptr<cv::Feature2D> createFeatureFinder(const std::string& type);
cv::Ptr<cv::detail::FeaturesMatcher> createMatcher(const DetailedStitcher::Settings& s);
cv::Ptr<cv::detail::BundleAdjusterBase> createBundleAdjuster(const std::string& cost_func);
cv::Ptr<cv::WarperCreator> createWarperCreator(const std::string& type);
cv::Ptr<cv::detail::SeamFinder> createSeamFinder(const std::string& type);
// Never empty: OpenCV's numbering of compensator and blender kinds.
cv::Ptr<cv::detail::ExposureCompensator> createCompensator(const DetailedStitcher::Settings& s);
// The blender for a panorama of dst_size: its width from the blending strength, no blending
// below one pixel; prints its bands or sharpness.
cv::Ptr<cv::detail::Blender> createBlender(const DetailedStitcher::Settings& s, cv::Size dst_size);

}  // namespace offline
}  // namespace lumaweave
