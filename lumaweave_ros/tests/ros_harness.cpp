/*
 * Provides the ROS master and a way to run and watch the node. MasterEnvironment starts rosmaster
 * on a free loopback port, sets the ROS environment, initializes roscpp once and starts a
 * two-thread spinner before any test. Process forks a command with its output appended to a log
 * file, and startNode turns NodeOptions into remaps and private parameters. NodeWatcher collects
 * stitched images and merged diagnostics values under one mutex from spinner threads, and its wait
 * methods poll through waitUntil.
 */
#include "ros_harness.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <cv_bridge/cv_bridge.h>
#include <gtest/gtest.h>

#include "lumaweave/logging.hpp"

namespace lwros {

// Polls every 10 ms until the deadline, then checks once more, so a timeout of 0 means a single
// check.
bool waitUntil(const std::function<bool()>& predicate, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// The log is opened before fork so the child inherits it. If opening fails, the child keeps the
// parent's stdout and stderr.
Process::Process(const std::vector<std::string>& args, const std::string& log_path) : _log_path(log_path) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  _pid = ::fork();
  if (_pid == 0) {
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the parent's atexit handlers and stdio flushing
    // in the child.
    _exit(127);
  }
  if (fd >= 0) ::close(fd);
}

Process::~Process() { stop(); }

// Reaps without blocking. A normal exit stores its code, and a signal stores 128 plus the signal
// number, so SIGKILL (9) gives 137. _pid is then set to -1 so the stored status stays fixed.
bool Process::running() {
  if (_pid <= 0) return false;
  int status = 0;
  const int r = ::waitpid(_pid, &status, WNOHANG);
  if (r == _pid) {
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    _pid = -1;
    return false;
  }
  return r == 0;
}

// Returns -1 if the process is still running at the timeout.
int Process::waitExit(double timeout_s) {
  if (!waitUntil([this] { return !running(); }, timeout_s)) return -1;
  return _status;
}

// Sends the stop signal and waits 10 s, then SIGKILL with a 5 s wait. The destructor calls this,
// so a Process going out of scope ends its child.
int Process::stop() {
  if (running()) {
    ::kill(_pid, _stop_signal);
    if (waitExit(10) < 0 && _pid > 0) {
      ::kill(_pid, SIGKILL);
      waitExit(5);
    }
  }
  return _status;
}

// Rereads the whole file on each call, so it shows output written up to now.
std::string Process::log() const {
  std::ifstream in(_log_path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Created once per process, and the pid in the name keeps concurrent runs apart.
std::string workDir() {
  static const std::string dir = [] {
    const std::string d = std::string(LWROS_TEST_TMP) + "/run" + std::to_string(::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

bool underNodelet() {
  const char* mode = std::getenv("LWROS_UNDER_TEST");
  return mode && std::string(mode) == "nodelet";
}

// The node is named <ns>/lumaweave, and each parameter becomes a private one: {"status_rate","20"}
// gives "_status_rate:=20".
std::unique_ptr<Process> startNode(const NodeOptions& options, const std::string& log_path) {
  std::vector<std::string> args = {LWROS_NODE_BIN};
  if (underNodelet()) args = {"/usr/lib/nodelet/nodelet", "standalone", "lumaweave_ros/StitchNodelet"};
  args.push_back("__name:=lumaweave");
  args.push_back("__ns:=" + options.ns);
  for (const auto& [key, value] : options.params) args.push_back("_" + key + ":=" + value);
  auto process = std::make_unique<Process>(args, log_path);
  if (underNodelet()) process->setStopSignal(SIGINT);  // `nodelet standalone` ends on roscpp's SIGINT only
  return process;
}

sensor_msgs::ImagePtr toMsg(const cv::Mat& bgr, const ros::Time& stamp, const std::string& frame_id) {
  cv_bridge::CvImage img;
  img.header.stamp = stamp;
  img.header.frame_id = frame_id;
  img.encoding = "bgr8";
  img.image = bgr;
  return img.toImageMsg();
}

NodeWatcher::NodeWatcher(const std::string& ns) {
  ros::NodeHandle nh(ns);
  // A queue of 100, and every stitched message is kept for the watcher's lifetime.
  _image_sub = nh.subscribe<sensor_msgs::Image>("stitched/image", 100, [this](const sensor_msgs::ImageConstPtr& m) {
    std::lock_guard<std::mutex> lock(_mutex);
    _stitched.push_back(m);
  });
  _status_sub = nh.subscribe<diagnostic_msgs::DiagnosticArray>(
      "diagnostics", 10, [this](const diagnostic_msgs::DiagnosticArrayConstPtr& m) {
        std::lock_guard<std::mutex> lock(_mutex);
        // Values from all statuses go into one map, so the latest value of each key wins.
        for (const auto& s : m->status)
          for (const auto& kv : s.values) _status[kv.key] = kv.value;
      });
}

// Scans the whole list, keeping the last match; returns null on timeout.
sensor_msgs::ImageConstPtr NodeWatcher::waitStitched(const ros::Time& stamp, double timeout_s) {
  sensor_msgs::ImageConstPtr found;
  waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& m : _stitched)
          if (m->header.stamp == stamp) found = m;
        return bool(found);
      },
      timeout_s);
  return found;
}

std::vector<sensor_msgs::ImageConstPtr> NodeWatcher::stitched() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _stitched;
}

bool NodeWatcher::waitStatus(const std::function<bool(const std::map<std::string, std::string>&)>& pred,
                             double timeout_s) {
  return waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(_mutex);
        // An empty map means no diagnostics have arrived yet, so pred is not consulted.
        return !_status.empty() && pred(_status);
      },
      timeout_s);
}

std::map<std::string, std::string> NodeWatcher::lastStatus() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _status;
}

// Requires all four links, in both directions, to be connected.
bool NodeWatcher::waitConnected(ros::Publisher& left, ros::Publisher& right, double timeout_s) {
  return waitUntil(
      [&] {
        return left.getNumSubscribers() > 0 && right.getNumSubscribers() > 0 && _image_sub.getNumPublishers() > 0 &&
               _status_sub.getNumPublishers() > 0;
      },
      timeout_s);
}

// In getSystemState, payload[1] lists [topic, [subscriber nodes]]; if the call fails, the list is
// empty.
std::vector<std::string> graphSubscribers(const std::string& topic) {
  XmlRpc::XmlRpcValue args, result, payload;
  args[0] = ros::this_node::getName();
  std::vector<std::string> nodes;
  if (!ros::master::execute("getSystemState", args, result, payload, true)) return nodes;
  XmlRpc::XmlRpcValue& subscribers = payload[1];
  for (int i = 0; i < subscribers.size(); ++i)
    if (std::string(subscribers[i][0]) == topic)
      for (int j = 0; j < subscribers[i][1].size(); ++j) nodes.push_back(subscribers[i][1][j]);
  return nodes;
}

uint64_t count(const std::map<std::string, std::string>& status, const std::string& key) {
  const auto it = status.find(key);
  // Absent keys count as 0.
  return it == status.end() ? 0 : std::stoull(it->second);
}

namespace {

// A loopback port the kernel just handed out (free unless someone races us for it).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // Used when socket, bind or getsockname fails.
  int port = 11411;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// One master for the whole run: roscpp reads ROS_MASTER_URI once per process.
class MasterEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const int port = freePort();
    const std::string uri = "http://127.0.0.1:" + std::to_string(port);
    const std::string logdir = workDir() + "/ros";
    std::filesystem::create_directories(logdir);
    // These must be set before ros::init, which reads them.
    setenv("ROS_MASTER_URI", uri.c_str(), 1);
    setenv("ROS_IP", "127.0.0.1", 1);
    setenv("ROS_HOSTNAME", "127.0.0.1", 1);
    setenv("ROS_HOME", logdir.c_str(), 1);
    setenv("ROS_LOG_DIR", logdir.c_str(), 1);
    setenv("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1", 1);
    _master = std::make_unique<Process>(
        std::vector<std::string>{"rosmaster", "--core", "-p", std::to_string(port), "-w", "3"},
        workDir() + "/master.log");
    int argc = 1;
    char name[] = "lumaweave_ros_test";
    char* argv[] = {name, nullptr};
    // NoSigintHandler leaves SIGINT to the test process, and AnonymousName adds a unique suffix to
    // the node name.
    ros::init(argc, argv, "lumaweave_ros_test", ros::init_options::NoSigintHandler | ros::init_options::AnonymousName);
    ASSERT_TRUE(waitUntil([] { return ros::master::check(); }, 15)) << "rosmaster did not start";
    // Two threads run the watchers' callbacks while tests block in waitUntil on the main thread.
    _spinner = std::make_unique<ros::AsyncSpinner>(2);
    _spinner->start();
  }
  void TearDown() override {
    // Callbacks stop before roscpp shuts down, and the master is stopped last.
    _spinner.reset();
    ros::shutdown();
    _master.reset();
    // Logs and bags stay for a failed run only.
    if (testing::UnitTest::GetInstance()->Passed()) {
      std::error_code ec;
      std::filesystem::remove_all(workDir(), ec);
    }
  }

 private:
  std::unique_ptr<Process> _master;
  std::unique_ptr<ros::AsyncSpinner> _spinner;
};

}  // namespace

}  // namespace lwros

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Sets the maximum severity of lumaweave logging in this process to warning, which affects the
  // in-process library stitches.
  lumaweave::set_max_severity(lumaweave::Severity::warning);
  // gtest takes ownership of the environment and runs its SetUp before the first test.
  testing::AddGlobalTestEnvironment(new lwros::MasterEnvironment);
  return RUN_ALL_TESTS();
}
