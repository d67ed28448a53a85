// The ROS node around the live stitcher and the live calibrator.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <image_transport/image_transport.h>
#include <image_transport/subscriber_filter.h>
#include <message_filters/sync_policies/approximate_time.h>
#include <message_filters/synchronizer.h>
#include <opencv2/core.hpp>
#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <sensor_msgs/Image.h>
#include <std_srvs/Trigger.h>

#include "lumaweave/cuda/host_mem.hpp"
#include "lumaweave/live_calibrator.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "pair_ledger.hpp"

namespace lumaweave_ros {

// The settings document: inline JSON when the text starts with '{', else the path of a file.
// Throws std::runtime_error when the file cannot be read.
std::string loadSettingsText(const std::string& param);

// The stitcher and calibrator behind ROS topics and services; the same object serves the
// stand-alone node and the nodelet. The handles decide the threading: the node spins one
// global queue, the nodelet passes its manager's multi-threaded handles.
class StitchNode {
 public:
  // Throws std::runtime_error with a message for the user when the settings do not load.
  StitchNode(const ros::NodeHandle& nh, const ros::NodeHandle& pnh);
  ~StitchNode();
  StitchNode(const StitchNode&) = delete;
  StitchNode& operator=(const StitchNode&) = delete;

 private:
  using ImagePtr = sensor_msgs::ImageConstPtr;
  using Policy = message_filters::sync_policies::ApproximateTime<sensor_msgs::Image, sensor_msgs::Image>;

  struct Pair {
    ImagePtr left, right;
  };

  void onFrame(int camera, const ImagePtr& msg);
  void onPair(const ImagePtr& left, const ImagePtr& right);
  void workLoop();
  void stitch(const Pair& pair);
  // Both frames as BGR of one size; false (logged, counted as refused) otherwise.
  bool convertPair(const Pair& pair, std::vector<cv::Mat>& frames, std::string& error);
  std::unique_ptr<lumaweave::LiveStitcher> makeStitcher();
  // With _stitch_mutex held: (re)builds the geometry when the frame size changed.
  bool prepareFor(const cv::Size& size, std::string& error);
  void onStitched(lumaweave::cuda::GpuMat& rgba, uint64_t stamp_ns);
  // A new message of the output's size whose pixels the caller fills (a cv::Mat header over
  // its buffer in bgr); published once and then never touched again, so nodelets in the same
  // manager share it without a copy.
  sensor_msgs::ImagePtr newImage(const cv::Size& size, const ros::Time& stamp, cv::Mat& bgr);
  void publishImage(const sensor_msgs::ImagePtr& msg);
  // The stitcher's page-locked frame buffers (mapped where the device maps host memory).
  void toDevice(int camera, const cv::Mat& host);
  // Lazy subscription: the cameras are subscribed while anyone listens to the output.
  void updateSubscription();
  void publishStatus(const ros::TimerEvent&);
  void logRefusal(const std::string& error);

  // Calibration services (own callback queue: a long estimation never holds up the images).
  bool onAddPair(std_srvs::Trigger::Request&, std_srvs::Trigger::Response& res);
  bool onEstimate(std_srvs::Trigger::Request&, std_srvs::Trigger::Response& res);
  bool onReset(std_srvs::Trigger::Request&, std_srvs::Trigger::Response& res);
  void publishPicture(ros::Publisher& pub, const cv::Mat& bgr);
  // With _calib_mutex held: the calibrator's marks (drawn on black) over the frames of the
  // last pair added, in the detection images' geometry.
  cv::Mat overFrames(const cv::Mat& marks) const;
  void forgetLastPair();

  ros::NodeHandle _nh, _pnh;
  std::string _settings_text;
  std::string _frame_id;
  bool _async = false;
  std::string _calibration_file;

  image_transport::ImageTransport _it;
  image_transport::SubscriberFilter _left_sub, _right_sub;
  int _queue_size = 5;
  bool _lazy = true;
  std::mutex _subscribe_mutex;
  bool _subscribed = false;
  std::unique_ptr<message_filters::Synchronizer<Policy>> _sync;
  image_transport::Publisher _stitched_pub;
  // The calibration pictures, latched on the raw topic: image_transport publishes only to
  // transports that have a subscriber at that moment, so a later one would get nothing.
  ros::Publisher _matches_pub, _coverage_pub, _preview_pub;
  ros::Publisher _status_pub;
  ros::Timer _status_timer;
  PairLedger _ledger;

  // One pair waits for the worker; a newer one replaces it (the callbacks never wait).
  std::mutex _mailbox_mutex;
  std::condition_variable _mailbox_cond;
  Pair _mailbox;
  bool _mailbox_full = false;
  bool _stopping = false;
  Pair _last_pair;  // the newest pair, for calibration
  std::thread _worker;

  // The stitcher and everything about its preparation.
  std::mutex _stitch_mutex;
  lumaweave::LiveStitcher::Settings _stitch_settings;
  std::unique_ptr<lumaweave::LiveStitcher> _stitcher;
  cv::Size _prepared_size;
  // The worker's frame buffers, kept from pair to pair (a new allocation per frame costs time).
  std::vector<lumaweave::cuda::GpuMat> _device_in{2};
  lumaweave::cuda::GpuMat _device_out, _mapped_out;
  lumaweave::cuda::HostMem _pinned_in[2], _pinned_out;
  lumaweave::cuda::HostMem _pinned_rgba_out;  // async output thread only
  bool _mapped = false;
  std::string _prepare_error;

  // Counters for the status topic.
  std::mutex _stats_mutex;
  uint64_t _skipped = 0, _refused = 0, _stitched = 0, _preparations = 0;
  std::string _last_refusal;
  ros::WallTime _last_refusal_time;
  uint64_t _refusal_repeats = 0;  // of the last refusal, since it was last logged
  double _stitch_ms_last = 0, _stitch_ms_total = 0;
  cv::Size _output_size;
  std::chrono::steady_clock::time_point _last_output;  // async: the previous output

  // Calibration.
  std::mutex _calib_mutex;
  lumaweave::LiveCalibrator::Settings _calib_settings;
  std::unique_ptr<lumaweave::LiveCalibrator> _calibrator;
  cv::Size _calib_size;
  int _calib_pairs_added = 0;
  // The last pair added: its matches picture (the detection images with its matches) and its
  // frames, for the preview when the newest pair from the cameras does not fit.
  std::string _calib_last_id;
  cv::Mat _calib_last_view;
  std::vector<cv::Mat> _calib_last_frames;
  ros::CallbackQueue _service_queue;
  std::unique_ptr<ros::AsyncSpinner> _service_spinner;
  ros::ServiceServer _add_pair_srv, _estimate_srv, _reset_srv;
};

}  // namespace lumaweave_ros
