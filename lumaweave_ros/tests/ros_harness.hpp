// A private rosmaster on a loopback port, the node as its own process, and helpers to talk to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <opencv2/core.hpp>
#include <ros/ros.h>
#include <sensor_msgs/Image.h>

namespace lwros {

// Polls until predicate holds or timeout passes; the predicate's last value.
bool waitUntil(const std::function<bool()>& predicate, double timeout_s);

// A child process with its output in a log file; killed (SIGTERM, then SIGKILL) when destroyed.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running();
  // The exit status, or -1 when it has not exited within timeout.
  int waitExit(double timeout_s);
  // SIGTERM (or the signal set here), then SIGKILL after a grace period; the exit status.
  int stop();
  void setStopSignal(int signal) { _stop_signal = signal; }
  std::string log() const;

 private:
  int _pid = -1;
  int _status = -1;
  int _stop_signal = 15;
  std::string _log_path;
};

// True when the suite runs against the nodelet (LWROS_UNDER_TEST=nodelet): startNode then
// starts it with `nodelet standalone`, under the same name, namespace and parameters.
bool underNodelet();

// The nodes the master lists as subscribers of topic.
std::vector<std::string> graphSubscribers(const std::string& topic);

// The node binary with its namespace and private parameters.
struct NodeOptions {
  std::string ns = "/lw";
  std::map<std::string, std::string> params;
};
std::unique_ptr<Process> startNode(const NodeOptions& options, const std::string& log_path);

// The folder of this run's logs and files.
std::string workDir();

// A BGR frame as a bgr8 message.
sensor_msgs::ImagePtr toMsg(const cv::Mat& bgr, const ros::Time& stamp, const std::string& frame_id = "cam");

// Everything the node publishes on <ns>/stitched/image and <ns>/diagnostics.
class NodeWatcher {
 public:
  explicit NodeWatcher(const std::string& ns);

  // Waits for the stitched image of this stamp; empty pointer after timeout.
  sensor_msgs::ImageConstPtr waitStitched(const ros::Time& stamp, double timeout_s);
  std::vector<sensor_msgs::ImageConstPtr> stitched();
  // Waits for a diagnostics message where the predicate on its values holds.
  bool waitStatus(const std::function<bool(const std::map<std::string, std::string>&)>& pred, double timeout_s);
  std::map<std::string, std::string> lastStatus();
  // Waits until both camera publishers and the stitched subscriber are connected.
  bool waitConnected(ros::Publisher& left, ros::Publisher& right, double timeout_s);

 private:
  std::mutex _mutex;
  std::vector<sensor_msgs::ImageConstPtr> _stitched;
  std::map<std::string, std::string> _status;
  ros::Subscriber _image_sub, _status_sub;
};

uint64_t count(const std::map<std::string, std::string>& status, const std::string& key);

}  // namespace lwros
