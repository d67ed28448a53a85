// A camera pair from recordings, as a nodelet: feeds left/image_raw and right/image_raw from two
// videos, image sequences (printf patterns) or stills, for demonstrations and throughput runs.
// With ~window > 0 it keeps at most that many pairs in flight, counting a pair as done when the
// stitched image of its stamp or of a later one arrives (a busy stitcher skips pairs), and
// reports the stitched images per second.
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nodelet/nodelet.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <pluginlib/class_list_macros.hpp>
#include <ros/ros.h>
#include <sensor_msgs/Image.h>
#include <sensor_msgs/image_encodings.h>

#include "image_input.hpp"

namespace lumaweave_ros {

namespace {

std::vector<cv::Mat> readFrames(const std::string& path, int max_frames) {
  std::vector<cv::Mat> frames;
  cv::Mat still = cv::imread(path, cv::IMREAD_COLOR);
  if (!still.empty()) return {still};
  cv::VideoCapture capture(path);
  for (cv::Mat frame; int(frames.size()) < max_frames && capture.read(frame);) frames.push_back(frame.clone());
  return frames;
}

sensor_msgs::ImagePtr toMessage(const cv::Mat& bgr, const ros::Time& stamp, const std::string& frame_id) {
  cv::Mat pixels;
  sensor_msgs::ImagePtr msg = newBgrImage(bgr.size(), stamp, frame_id, pixels);
  bgr.copyTo(pixels);
  return msg;
}

}  // namespace

class PairSourceNodelet : public nodelet::Nodelet {
 public:
  ~PairSourceNodelet() override {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stopping = true;
    }
    _cond.notify_all();
    if (_thread.joinable()) _thread.join();
  }

 private:
  void onInit() override {
    ros::NodeHandle& pnh = getPrivateNodeHandle();
    std::string left, right;
    pnh.getParam("left", left);
    pnh.getParam("right", right);
    const int frames = pnh.param("frames", 30);
    _count = pnh.param("count", 0);
    _window = pnh.param("window", 2);
    _rate = pnh.param("rate", 30.0);
    _report = pnh.param<std::string>("report", "");
    std::vector<cv::Mat> pictures[2] = {readFrames(left, frames), readFrames(right, frames)};
    const size_t n = std::min(pictures[0].size(), pictures[1].size());
    if (n == 0) throw std::runtime_error("no frames in '" + left + "' and '" + right + "'");
    if (_count <= 0) _count = int(n);
    if (!(_rate > 0)) throw std::runtime_error("parameter ~rate must be positive");
    // Messages are built before the run: the figure is the stitcher's, not the source's.
    const ros::Time base = ros::Time::now().isZero() ? ros::Time(1, 0) : ros::Time::now();
    for (int k = 0; k < _count; ++k) {
      const ros::Time stamp = base + ros::Duration(k / _rate);
      _stamps.push_back(stamp);
      _msgs[0].push_back(toMessage(pictures[0][k % n], stamp, "left"));
      _msgs[1].push_back(toMessage(pictures[1][k % n], stamp, "right"));
    }
    ros::NodeHandle& nh = getNodeHandle();
    _pubs[0] = nh.advertise<sensor_msgs::Image>("left/image_raw", 2 * std::max(1, _window) + 2);
    _pubs[1] = nh.advertise<sensor_msgs::Image>("right/image_raw", 2 * std::max(1, _window) + 2);
    if (_window > 0)
      _stitched_sub = getMTNodeHandle().subscribe("stitched/image", 4, &PairSourceNodelet::onStitched, this);
    _thread = std::thread([this] { run(); });
  }

  void onStitched(const sensor_msgs::ImageConstPtr& msg) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto now = std::chrono::steady_clock::now();
    const auto it = std::lower_bound(_stamps.begin(), _stamps.end(), msg->header.stamp);
    if (it == _stamps.end() || *it != msg->header.stamp) return;  // not ours
    const int done = int(it - _stamps.begin()) + 1;
    if (done <= _done) ++_out_of_order;
    if (_outputs == 0) _first_out = now;
    _last_out = now;
    ++_outputs;
    _done = std::max(_done, done);
    _cond.notify_all();
  }

  void run() {
    // Publish once the stitcher listens (a lazy stitcher subscribes when its output is wanted).
    while (!stopping() && (_pubs[0].getNumSubscribers() == 0 || _pubs[1].getNumSubscribers() == 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ros::WallRate rate(_rate);
    for (int k = 0; k < _count && !stopping(); ++k) {
      if (_window > 0) {
        std::unique_lock<std::mutex> lock(_mutex);
        // The first pair prepares the stitcher: it goes alone.
        const int in_flight = k == 1 ? 1 : _window;
        if (!_cond.wait_for(lock, std::chrono::seconds(30), [&] { return _stopping || k - _done < in_flight; })) {
          finish("no stitched image for 30 s after " + std::to_string(_done) + " of " + std::to_string(_count) +
                 " pairs");
          return;
        }
      } else {
        rate.sleep();
      }
      _pubs[0].publish(_msgs[0][k]);  // shared with nodelets in this manager: never touched again
      _pubs[1].publish(_msgs[1][k]);
      _msgs[0][k].reset();
      _msgs[1][k].reset();
    }
    if (_window <= 0) {
      finish("published " + std::to_string(_count) + " pairs");
      return;
    }
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_cond.wait_for(lock, std::chrono::seconds(30), [&] { return _stopping || _done >= _count; })) {
      lock.unlock();
      finish("only " + std::to_string(_done) + " of " + std::to_string(_count) + " pairs stitched");
      return;
    }
    const double seconds = std::chrono::duration<double>(_last_out - _first_out).count();
    const double rate_out = _outputs > 1 && seconds > 0 ? (_outputs - 1) / seconds : 0;
    const int out_of_order = _out_of_order, outputs = _outputs;
    lock.unlock();
    char line[256];
    std::snprintf(line, sizeof line, "stitched %d pairs, %.2f pairs/s after the first, %d skipped, %d out of order",
                  outputs, rate_out, _count - outputs, out_of_order);
    finish(line);
  }

  void finish(const std::string& line) {
    NODELET_INFO_STREAM(getName() << ": " << line);
    if (!_report.empty()) std::ofstream(_report) << line << "\n";
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stopping || !ros::ok();
  }

  int _count = 0, _window = 2;
  double _rate = 30;
  std::string _report;
  std::vector<ros::Time> _stamps;
  std::vector<sensor_msgs::ImagePtr> _msgs[2];
  ros::Publisher _pubs[2];
  ros::Subscriber _stitched_sub;
  std::mutex _mutex;
  std::condition_variable _cond;
  bool _stopping = false;
  int _done = 0, _outputs = 0, _out_of_order = 0;
  std::chrono::steady_clock::time_point _first_out, _last_out;
  std::thread _thread;
};

}  // namespace lumaweave_ros

PLUGINLIB_EXPORT_CLASS(lumaweave_ros::PairSourceNodelet, nodelet::Nodelet)
