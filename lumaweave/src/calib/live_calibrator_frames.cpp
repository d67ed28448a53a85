// Collecting frame pairs: detection, matching, the stored pairs and their
// pictures, and pooling the matches of all pairs.
#include <algorithm>
#include <iostream>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "calib/live_calibrator_internal.hpp"
#include "calib/live_calibrator_transfers.hpp"
#include "logging/log.hpp"
#include "lumaweave/live_calibrator.hpp"

namespace lumaweave {

namespace {

// drawMatches takes a char mask. An empty inlier mask gives an empty vector, which draws every
// match.
std::vector<char> drawMask(const MatchesInfo& info) {
  return std::vector<char>(info.inliers_mask.begin(), info.inliers_mask.end());
}

}  // namespace

// Each accepted frame is undistorted and resized as configured, converted to grey, uploaded,
// detected, matched and refined, then stored under id with its picture. Any refusal leaves the
// stored frames, including one with the same id, unchanged.
bool LiveCalibrator::add_frame(const std::vector<cv::Mat>& images, const std::string& id) {
  if (int(images.size()) != _num_cameras) {
    LW_OUT << "Invalid input images number: " << images.size() << std::endl;
    return false;
  }
  // Refused before the detection work it would otherwise waste.
  if (id.empty()) {
    LW_OUT << "Invalid empty frame id!" << std::endl;
    return false;
  }
  // The first frame fixes the input size. If prepare fails after recording the size, no later
  // frame retries it, and the check below refuses every frame.
  if (_input_size.width == 0 || _input_size.height == 0) prepare(images[0].size());
  if (!_prepared) {
    LOGE << "Calibrator is not prepared for input size " << _input_size << ": frame " << id << " refused";
    return false;
  }
  for (int i = 0; i < _num_cameras; ++i) {
    if (images[i].size() != _input_size) {
      LW_OUT << "Invalid input image size " << i << ": " << images[i].size() << std::endl;
      return false;
    }
  }
  for (int i = 0; i < _num_cameras; ++i) {
    if (images[i].type() != CV_8UC3) {
      LW_OUT << "Invalid input image type " << i << ": " << cv::typeToString(images[i].type()) << std::endl;
      return false;
    }
  }

  _resized_images.resize(_num_cameras);
  _gray_images.resize(_num_cameras);
  _detect_images.resize(_num_cameras);
  if (_undistorter) _undistorted_images.resize(_num_cameras);
  if (!_transfers) _transfers = std::make_shared<Transfers>();
  // Resizing is needed whenever detect_scale shrank the detection size in prepare.
  const bool resize = _detect_size != _input_size;
  for (int i = 0; i < _num_cameras; ++i) {
    // The undistortion runs at full input size, and the result is then shrunk with area averaging.
    if (_undistorter && resize) {
      LOGD << "Undistorted and resize image " << i;
      _undistorter->warp(images[i], _undistorted_images[i]);
      cv::resize(_undistorted_images[i], _resized_images[i], _detect_size, 0, 0, cv::INTER_AREA);
    } else if (_undistorter) {
      LOGD << "Undistort image " << i;
      _undistorter->warp(images[i], _resized_images[i]);
    } else if (resize) {
      LOGD << "Resize image " << i;
      cv::resize(images[i], _resized_images[i], _detect_size, 0, 0, cv::INTER_AREA);
    } else {
      // Shares the caller's pixels without a copy; the picture drawn below copies them into its
      // own buffer.
      _resized_images[i] = images[i];
    }
    // The grey image is written into the host buffer held for slot GREY0+i and uploaded from
    // there, so the grey and device images are reused from frame to frame.
    _gray_images[i] = _transfers->input(TransferBuffers::GREY0 + i, _detect_size, CV_8UC1);
    cv::cvtColor(_resized_images[i], _gray_images[i], cv::COLOR_BGR2GRAY);
    _transfers->toDevice(TransferBuffers::GREY0 + i, _gray_images[i], _detect_images[i]);
  }

  std::vector<ImageFeatures> features;
  MatchesInfo matches_info;
  if (!matches_detection(_detect_images, _detect_masks, features, matches_info)) return false;
  // Uses the grey images at detection size, which is the size of the feature sets as
  // refineMatchPositions requires. The minimum is at least one inlier.
  const int aligned = refineMatchPositions(_gray_images[0], _gray_images[1], features, matches_info,
                                           std::max(_settings.min_matches, 1));
  LW_OUT << "Aligned matches: " << aligned << std::endl;

  cv::Mat picture;
  cv::drawMatches(_resized_images[0], features[0].keypoints, _resized_images[1], features[1].keypoints,
                  matches_info.matches, picture, cv::Scalar(0, 0, 255), cv::Scalar::all(-1), drawMask(matches_info),
                  cv::DrawMatchesFlags::NOT_DRAW_SINGLE_POINTS);

  // The old entry is erased first because emplace does not overwrite a key already present.
  if (_frames.count(id)) {
    LW_OUT << "Replace detection: " << id << std::endl;
    _frames.erase(id);
  }
  _frames.emplace(id, Frame(features, matches_info, picture));
  return true;
}

// Returns true even when no frame has this id.
bool LiveCalibrator::remove_frame(const std::string& id) {
  LW_OUT << "Remove images: " << id << std::endl;
  _frames.erase(id);
  return true;
}

std::vector<std::string> LiveCalibrator::frames() {
  std::vector<std::string> ids;
  for (const auto& entry : _frames) ids.push_back(entry.first);
  return ids;
}

bool LiveCalibrator::visual_matches(const std::string& id, cv::Mat& image) {
  const auto it = _frames.find(id);
  if (it == _frames.end()) return false;
  // Cloned so that the caller cannot change the stored picture.
  image = it->second.visual_matches.clone();
  return true;
}

// Draws the inlier matches of every stored pair on one black canvas, so the spread of matches over
// the images can be seen.
cv::Mat LiveCalibrator::visual_coverage(const std::string& id) {
  cv::Mat result(_detect_size.height, 2 * _detect_size.width, CV_8UC3, cv::Scalar::all(0));
  // Before prepare the detection size is 0x0, and the empty matrix is returned as is.
  if (result.empty()) return result;
  const cv::Mat dummy(_detect_size, CV_8UC3, cv::Scalar::all(0));
  auto draw = [&](const Frame& frame, const cv::Scalar& colour) {
    cv::drawMatches(dummy, frame.features[0].keypoints, dummy, frame.features[1].keypoints, frame.matches_info.matches,
                    result, colour, cv::Scalar::all(-1), drawMask(frame.matches_info),
                    cv::DrawMatchesFlags::DRAW_OVER_OUTIMG | cv::DrawMatchesFlags::NOT_DRAW_SINGLE_POINTS);
  };
  // The other frames are drawn first, so the selected one is drawn over them in red. An unknown id
  // shows only the others.
  for (const auto& entry : _frames)
    if (entry.first != id) draw(entry.second, cv::Scalar(0, 128, 128));
  const auto it = _frames.find(id);
  if (it != _frames.end()) draw(it->second, cv::Scalar(0, 0, 255));
  return result;
}

bool LiveCalibrator::matches_detection(const std::vector<cuda::GpuMat>& images, const std::vector<cuda::GpuMat>& masks,
                                       std::vector<ImageFeatures>& features, MatchesInfo& matches_info) {
  CV_Assert(_finder && _matcher);
  LW_CALIB_ASSERT(int(images.size()) == _num_cameras, "images.size() == _num_cameras");
  LW_CALIB_ASSERT(int(masks.size()) == _num_cameras, "masks.size() == _num_cameras");

  features.resize(_num_cameras);
  for (int i = 0; i < _num_cameras; ++i) {
    features[i].img_idx = i;
    features[i].img_size = images[i].size();
    // The masks from prepare have the detection size, so a detection image of any other size ends
    // in an assertion.
    CV_Assert(masks[i].size() == images[i].size());
    (*_finder)(images[i], masks[i], features[i].keypoints, features[i].descriptors);
    LW_OUT << "Found features for image " << i << ": " << features[i].keypoints.size() << std::endl;
    // Each image must have at least min_matches keypoints, before any matching is tried.
    if (int(features[i].keypoints.size()) < _settings.min_matches) {
      LW_OUT << "Too less feature found for image " << i << std::endl;
      return false;
    }
  }

  _matcher->match(features, matches_info);
  LW_OUT << "Found matches: " << matches_info.matches.size() << std::endl;
  if (int(matches_info.matches.size()) < _settings.min_matches) {
    LW_OUT << "Too less matches found!" << std::endl;
    return false;
  }

  // Sets the inlier mask and num_inliers that pooling and drawing later read.
  _matcher->refine(features, matches_info);
  LW_OUT << "Refined matches: " << matches_info.num_inliers << std::endl;
  if (matches_info.num_inliers < _settings.min_matches) {
    LW_OUT << "Too less refined matches!" << std::endl;
    return false;
  }
  return true;
}

void LiveCalibrator::matches_fusion(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info,
                                    std::vector<ImageFeatures>& all_features, MatchesInfo& all_matches_info,
                                    std::set<std::pair<int, int>>& all_matches_set) {
  poolMatches(features, matches_info, all_features, all_matches_info, all_matches_set);
}

void poolMatches(const std::vector<ImageFeatures>& features, const MatchesInfo& matches_info,
                 std::vector<ImageFeatures>& all_features, MatchesInfo& all_matches_info,
                 std::set<std::pair<int, int>>& all_matches_set) {
  CV_Assert(features.size() == 2 && all_features.size() == 2);
  const std::vector<uchar>& mask = matches_info.inliers_mask;
  for (std::size_t k = 0; k < matches_info.matches.size(); ++k) {
    // Matches beyond the end of the mask count as inliers, so an empty mask pools every match.
    if (k < mask.size() && !mask[k]) continue;
    cv::DMatch m = matches_info.matches[k];
    // at() throws std::out_of_range for an index outside the keypoint list.
    const cv::KeyPoint& p0 = features[0].keypoints.at(std::size_t(m.queryIdx));
    const cv::KeyPoint& p1 = features[1].keypoints.at(std::size_t(m.trainIdx));
    // Truncation puts x = 10.2 and 10.7 in the same pixel 10, and a coordinate of -0.5 in pixel 0.
    const std::pair<int, int> key(int(p0.pt.x),
                                  int(p0.pt.y));  // truncation toward zero
    if (all_matches_set.count(key)) continue;

    // These checks run only for a match about to be pooled, so a pair whose matches are all
    // dropped is never checked.
    CV_Assert(all_features[0].img_idx == features[0].img_idx);
    CV_Assert(all_features[0].img_size == features[0].img_size);
    CV_Assert(all_features[1].img_idx == features[1].img_idx);
    CV_Assert(all_features[1].img_size == features[1].img_size);

    all_features[0].keypoints.push_back(p0);
    all_features[1].keypoints.push_back(p1);
    // The two keypoint lists grow together, so the rewritten indices point at the keypoints just
    // appended.
    m.queryIdx = int(all_features[0].keypoints.size()) - 1;
    m.trainIdx = int(all_features[1].keypoints.size()) - 1;
    all_matches_info.matches.push_back(m);
    all_matches_set.insert(key);
  }
}

}  // namespace lumaweave
