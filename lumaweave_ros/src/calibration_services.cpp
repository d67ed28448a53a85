// The calibration services: collect the current pair, estimate, reset.
#include <sstream>

#include <cv_bridge/cv_bridge.h>
#include <sensor_msgs/image_encodings.h>

#include "library_messages.hpp"
#include "stitch_node.hpp"

namespace lumaweave_ros {

// Publishes the picture stamped now with the node's frame id; an empty matrix publishes nothing,
// and a single-channel image is labelled mono8, any other bgr8.
void StitchNode::publishPicture(ros::Publisher& pub, const cv::Mat& bgr) {
  if (bgr.empty()) return;
  cv_bridge::CvImage out;
  out.header.stamp = ros::Time::now();
  out.header.frame_id = _frame_id;
  out.encoding = bgr.channels() == 1 ? sensor_msgs::image_encodings::MONO8 : sensor_msgs::image_encodings::BGR8;
  out.image = bgr;
  pub.publish(out.toImageMsg());
}

// Any pixel where at least one channel of marks is non-zero replaces the stored view's pixel, so
// black marks let the view show through. Marks come back unchanged when empty, not 8-bit
// three-channel, or different in size or type from the view, which includes having no view stored.
cv::Mat StitchNode::overFrames(const cv::Mat& marks) const {
  if (marks.empty() || marks.size() != _calib_last_view.size() || marks.type() != _calib_last_view.type() ||
      marks.type() != CV_8UC3)
    return marks;
  cv::Mat channels[3];
  cv::split(marks, channels);
  cv::Mat drawn = channels[0] | channels[1] | channels[2];
  cv::Mat out = _calib_last_view.clone();
  marks.copyTo(out, drawn);
  return out;
}

void StitchNode::forgetLastPair() {
  _calib_last_id.clear();
  _calib_last_view.release();
  _calib_last_frames.clear();
}

bool StitchNode::onAddPair(std_srvs::Trigger::Request&, std_srvs::Trigger::Response& res) {
  Pair pair;
  {
    std::lock_guard<std::mutex> lock(_mailbox_mutex);
    // The pair is copied under the mailbox lock and converted after it is released, so the worker
    // is not held up.
    pair = _last_pair;
  }
  // Every path returns true so the caller always gets the message; success carries the outcome.
  res.success = false;
  if (!pair.left) {
    std::lock_guard<std::mutex> subscription(_subscribe_mutex);
    res.message = _subscribed ? "no frame pair received yet"
                              : "no frame pair received yet: nobody subscribes to stitched/image, so the cameras are "
                                "not subscribed (subscribe to it, or set ~lazy to false)";
    return true;
  }
  std::vector<cv::Mat> frames;
  std::string error;
  if (!convertPair(pair, frames, error)) {
    res.message = error;
    return true;
  }
  // _calib_mutex serialises add, estimate and reset, which share the calibrator and the last-pair
  // state.
  std::lock_guard<std::mutex> lock(_calib_mutex);
  ReasonCapture capture;
  // A new frame size prepares the calibrator again and restarts pair numbering, forgetting the
  // last pair whose frames no longer match. If preparation fails, the old size and counter stay.
  if (frames[0].size() != _calib_size) {
    if (!_calibrator->prepare(frames[0].size())) {
      res.message = "the calibrator cannot prepare for these frames: " + capture.reason("no reason given");
      return true;
    }
    if (!_calib_size.empty()) ROS_WARN("frame size changed: the collected calibration pairs were dropped");
    _calib_size = frames[0].size();
    _calib_pairs_added = 0;
    forgetLastPair();
  }
  // Ids run pair0, pair1 and so on from the count of accepted pairs; a refused pair uses no
  // number.
  const std::string id = "pair" + std::to_string(_calib_pairs_added);
  if (!_calibrator->add_frame(frames, id)) {
    res.message = "pair refused: " + capture.reason("no reason given");
    return true;
  }
  ++_calib_pairs_added;
  // The frames may be views of the received messages.
  _calib_last_id = id;
  _calib_last_frames = {frames[0].clone(), frames[1].clone()};
  // Released before asking for matches, so that when none come, overFrames returns the coverage
  // marks alone rather than over an earlier pair's view.
  _calib_last_view.release();
  cv::Mat matches;
  if (_calibrator->visual_matches(id, matches)) {
    _calib_last_view = matches;
    publishPicture(_matches_pub, matches);
  }
  publishPicture(_coverage_pub, overFrames(_calibrator->visual_coverage(id)));
  res.success = true;
  res.message = id + " added at stamp " + std::to_string(pair.left->header.stamp.toSec()) + "; " +
                std::to_string(_calibrator->frames().size()) + " pairs collected";
  return true;
}

bool StitchNode::onEstimate(std_srvs::Trigger::Request&, std_srvs::Trigger::Response& res) {
  res.success = false;
  std::lock_guard<std::mutex> lock(_calib_mutex);
  if (_calibrator->frames().empty()) {
    res.message = "no pairs collected: call calibrate/add_pair first";
    return true;
  }
  if (_calibration_file.empty()) {
    res.message = "nowhere to save the calibration: set ~calibration_file or \"cameras_calib\" in the settings";
    return true;
  }
  cv::Mat matches;
  ReasonCapture capture;
  if (!_calibrator->estimate(matches)) {
    res.message = "estimation failed; the previous calibration stays: " + capture.reason("no reason given");
    return true;
  }
  publishPicture(_matches_pub, overFrames(matches));
  publishPicture(_coverage_pub, overFrames(_calibrator->visual_coverage(_calib_last_id)));
  // The preview of the new calibration: on the newest pair from the cameras when it has the
  // calibration's frame size, else on the last pair added, so a late subscriber never gets a
  // preview of an earlier estimate.
  Pair pair;
  {
    std::lock_guard<std::mutex> mailbox(_mailbox_mutex);
    pair = _last_pair;
  }
  std::vector<cv::Mat> frames;
  std::string error;
  // When the newest pair is missing, fails to convert or has another size, the last added pair is
  // used; that is empty after a size change or reset, and then no preview is published.
  if (!(pair.left && convertPair(pair, frames, error) && frames[0].size() == _calib_size)) frames = _calib_last_frames;
  cv::Mat preview;
  if (!frames.empty() && _calibrator->evaluate(frames, preview)) publishPicture(_preview_pub, preview);
  // Saving comes after the previews; a failed save leaves the stitcher on its previous parameter
  // file.
  if (!_calibrator->save(_calibration_file)) {
    res.message = "cannot write the camera parameter file '" + _calibration_file + "'";
    return true;
  }

  // A new stitcher loads the new file; prepared now when the frame size is known, so a
  // failure is answered here rather than on the next frame.
  std::lock_guard<std::mutex> stitch_lock(_stitch_mutex);
  _stitch_settings.camera_params = _calibration_file;
  _stitcher = makeStitcher();
  // The prepared size is cleared so prepareFor cannot return early on the new stitcher; with no
  // size known yet, the worker prepares it on the next frame.
  const cv::Size size = _prepared_size;
  _prepared_size = cv::Size();
  _prepare_error.clear();
  if (!size.empty() && !prepareFor(size, error)) {
    res.message = "calibration saved to '" + _calibration_file + "', but " + error;
    return true;
  }
  res.success = true;
  res.message = "calibration estimated from " + std::to_string(_calibrator->frames().size()) +
                " pairs, saved to '" + _calibration_file + "'; the stitcher uses it";
  return true;
}

bool StitchNode::onReset(std_srvs::Trigger::Request&, std_srvs::Trigger::Response& res) {
  std::lock_guard<std::mutex> lock(_calib_mutex);
  // _calib_size is kept, so the next pair of the same size adds without preparing again.
  _calibrator->reset();
  _calib_pairs_added = 0;
  forgetLastPair();
  res.success = true;
  res.message = "calibration pairs and estimate forgotten";
  return true;
}

}  // namespace lumaweave_ros
