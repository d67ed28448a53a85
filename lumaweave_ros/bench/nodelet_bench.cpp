// Pairs per second at 1280x720 through the stitching nodelet, in one manager with a recorded
// camera pair, next to the library's own rate on the same frames (upload, process, download)
// and to lumaweave_node fed over TCP from another process, all in one run; and the transfer
// of a pair through pageable against page-locked host memory.
//
// Every ROS figure comes from the PairSource nodelet: it keeps two pairs in flight and counts
// a pair when its stitched image arrives, so neither side waits on the other's start-up.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <ros/ros.h>

#include "lumaweave/cuda/host_mem.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "lumaweave/logging.hpp"
#include "rig_scene.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Pairs timed per library iteration and the count each PairSource run is asked to send.
constexpr int kPairs = 30;

struct Process {
  // Forks and execs args with stdout and stderr redirected to log. If fork fails, pid stays -1 and
  // the destructor does nothing.
  Process(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // O_TRUNC: each run starts its log afresh.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execvp(argv[0], argv.data());
      // Reached only when execvp fails; _exit skips the atexit handlers and stream flushes
      // inherited from the parent.
      _exit(127);
    }
    ::close(fd);
  }
  // Asks for a clean stop with SIGINT and polls up to 100 x 50 ms = 5 s. After that it sends
  // SIGKILL and reaps the child, so no zombie stays.
  ~Process() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  int pid = -1;
};

// Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back; 11511
// is used if either call fails. The socket closes before rosmaster binds, so the port is only
// likely to stay free.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 11511;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// State shared through g by every benchmark and helper. run is bumped on each sourceRate call,
// which keeps report names and ROS namespaces distinct.
struct Bench {
  std::string dir, settings_path;
  std::vector<std::vector<cv::Mat>> pairs;
  std::unique_ptr<Process> master;
  double library_rate = 0;
  int run = 0;
};
// Set by main before any benchmark runs.
Bench* g = nullptr;

// Runs the source (and the stitcher) until the source's report appears; its pairs per second.
double sourceRate(const std::vector<std::vector<std::string>>& commands, const std::string& tag) {
  // The fresh number per run means a report left by an earlier run is never read as this one's.
  const std::string report = g->dir + "/" + tag + std::to_string(++g->run) + ".txt";
  std::vector<std::unique_ptr<Process>> procs;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::vector<std::string> args = commands[i];
    for (auto& a : args)
      if (a == "_report:=") a += report;
    procs.push_back(std::make_unique<Process>(args, g->dir + "/" + tag + std::to_string(i) + ".log"));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  std::string line;
  while (Clock::now() < deadline) {
    std::ifstream in(report);
    // The report counts as written once its first line is non-empty. After 180 s the loop gives up
    // with whatever line it has, and the regex below then fails.
    if (in && std::getline(in, line) && !line.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  procs.clear();  // the stitcher before the manager would be nicer; SIGINT ends all cleanly
  std::smatch m;
  // A line "stitched 30 pairs, 41.7 pairs/s" yields 41.7. Any other line gives 0, which report
  // turns into an error result.
  if (!std::regex_search(line, m, std::regex(R"(stitched \d+ pairs, ([0-9.]+) pairs/s)"))) {
    std::fprintf(stderr, "%s: no rate (%s); logs in %s\n", tag.c_str(), line.c_str(), g->dir.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

std::vector<std::string> sourceArgs(const std::vector<std::string>& head, const std::string& ns) {
  std::vector<std::string> args = head;
  // The %02d patterns match the files main writes (left_00.png, right_00.png, ...).
  for (const std::string& a : std::vector<std::string>
       {"__name:=cameras", "__ns:=" + ns, "_left:=" + g->dir + "/left_%02d.png", "_right:=" + g->dir + "/right_%02d.png",
        "_count:=" + std::to_string(kPairs), "_window:=2", std::string("_report:=")})
    args.push_back(a);
  return args;
}

// A zero rate marks the run as failed. vs_library is added only once a library rate exists, so the
// ROS figures are compared with the latest BM_Library run.
void report(benchmark::State& state, double rate) {
  if (rate <= 0) {
    state.SkipWithError("no rate measured");
    return;
  }
  state.counters["pairs_per_s"] = rate;
  if (g->library_rate > 0) state.counters["vs_library"] = rate / g->library_rate;
}

void BM_Library(benchmark::State& state) {
  // The whole settings file is read into a string for the Settings constructor.
  lumaweave::LiveStitcher stitcher{lumaweave::LiveStitcher::Settings(
      [] { std::ifstream in(g->settings_path); std::ostringstream s; s << in.rdbuf(); return s.str(); }())};
  stitcher.prepare(g->pairs[0][0].size(), false);
  std::vector<lumaweave::cuda::GpuMat> in(2);
  lumaweave::cuda::GpuMat out;
  cv::Mat host;
  for (const auto& pair : g->pairs) {  // warm caches and allocations
    for (int i = 0; i < 2; ++i) in[i].upload(pair[i]);
    stitcher.process(in, out);
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int k = 0; k < kPairs; ++k) {
      // k modulo the pair count cycles through the scene's pairs, so the 30 timed pairs reuse
      // them.
      for (int i = 0; i < 2; ++i) in[i].upload(g->pairs[k % g->pairs.size()][i]);
      stitcher.process(in, out);
      out.download(host);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // Manual time per pair: the reported time is seconds per pair and pairs_per_s is its inverse.
    state.SetIterationTime(s / kPairs);
    // Kept in g so later benchmarks can report their rate as a ratio to this one.
    g->library_rate = kPairs / s;
  }
  report(state, g->library_rate);
}

void BM_NodeletInOneManager(benchmark::State& state) {
  for (auto _ : state) {
    // run was bumped by the previous sourceRate call, so each iteration gets its own namespace.
    const std::string ns = "/nodelet" + std::to_string(g->run);
    const std::string nodelet = "/usr/lib/nodelet/nodelet";
    const double rate = sourceRate(
        {{nodelet, "manager", "__name:=manager", "__ns:=" + ns},
         {nodelet, "load", "lumaweave_ros/StitchNodelet", "manager", "__name:=lumaweave", "__ns:=" + ns,
          "_settings:=" + g->settings_path, "_status_rate:=0"},
         sourceArgs({nodelet, "load", "lumaweave_ros/PairSource", "manager"}, ns)},
        "nodelet");
    // A failed run records zero time; report then marks it with an error.
    state.SetIterationTime(rate > 0 ? 1 / rate : 0);
    report(state, rate);
  }
}

void BM_NodeOverTcp(benchmark::State& state) {
  for (auto _ : state) {
    const std::string ns = "/node" + std::to_string(g->run);
    const double rate = sourceRate(
        {{LWROS_NODE_BIN, "__name:=lumaweave", "__ns:=" + ns, "_settings:=" + g->settings_path, "_status_rate:=0"},
         sourceArgs({"/usr/lib/nodelet/nodelet", "standalone", "lumaweave_ros/PairSource"}, ns)},
        "node");
    state.SetIterationTime(rate > 0 ? 1 / rate : 0);
    report(state, rate);
  }
}

// Upload of both frames and download of one 1280x720 frame, as the node moves a pair.
void BM_Transfer(benchmark::State& state) {
  // Arg 0 measures pageable memory, Arg 1 page-locked.
  const bool pinned = state.range(0) != 0;
  const cv::Size size = g->pairs[0][0].size();
  // The third Mat only receives the download.
  std::vector<cv::Mat> pageable = {g->pairs[0][0].clone(), g->pairs[0][1].clone(), cv::Mat(size, CV_8UC3)};
  std::vector<lumaweave::cuda::HostMem> locked;
  for (const cv::Mat& m : pageable) locked.emplace_back(m, lumaweave::cuda::HostMem::PAGE_LOCKED);
  lumaweave::cuda::GpuMat device[2], out;
  // Gives out a device frame of the pair's size once, so each iteration has something to download.
  out.upload(pageable[0]);
  for (auto _ : state) {
    if (pinned) {
      for (int i = 0; i < 2; ++i) lumaweave::cuda::upload(locked[i], device[i]);
      lumaweave::cuda::download(out, locked[2]);
    } else {
      for (int i = 0; i < 2; ++i) device[i].upload(pageable[i]);
      out.download(pageable[2]);
    }
  }
  state.SetLabel(pinned ? "page-locked" : "pageable");
}

}  // namespace

BENCHMARK(BM_Library)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeletInOneManager)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeOverTcp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// A second library measurement, after the ROS runs, reported under its own name.
BENCHMARK(BM_Library)->Name("BM_Library/again")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Automatic timing; each argument is one variant of the transfer.
BENCHMARK(BM_Transfer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumaweave::set_max_severity(lumaweave::Severity::error);
  lumaweave::set_message_sink([](const lumaweave::Message&) {});  // the geometry dumps are not figures
  Bench bench;
  g = &bench;
  // The process id in the name keeps concurrent runs in separate folders.
  bench.dir = fs::temp_directory_path() / ("lumaweave_ros_bench." + std::to_string(::getpid()));
  fs::create_directories(bench.dir);
  const lwros::RigScene scene(cv::Size(1280, 720), 4, "ros_bench");
  bench.pairs = scene.pairs;
  bench.settings_path = scene.settings_path;
  // Writes every pair as PNG for PairSource, with names matching its %02d patterns.
  for (size_t k = 0; k < scene.pairs.size(); ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "/left_%02zu.png", k);
    cv::imwrite(bench.dir + name, scene.pairs[k][0]);
    std::snprintf(name, sizeof name, "/right_%02zu.png", k);
    cv::imwrite(bench.dir + name, scene.pairs[k][1]);
  }

  // A private master on a free loopback port. The variables below point this process and every
  // child at it, with logs inside the temp folder.
  const int port = freePort();
  const std::string uri = "http://127.0.0.1:" + std::to_string(port);
  setenv("ROS_MASTER_URI", uri.c_str(), 1);
  setenv("ROS_IP", "127.0.0.1", 1);
  setenv("ROS_HOSTNAME", "127.0.0.1", 1);
  setenv("ROS_HOME", bench.dir.c_str(), 1);
  setenv("ROS_LOG_DIR", bench.dir.c_str(), 1);
  setenv("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1", 1);
  // The last argument 0 keeps a backend already set in the environment and defaults to host
  // otherwise.
  setenv("LUMAWEAVE_BACKEND", "host", 0);
  bench.master = std::make_unique<Process>(
      std::vector<std::string>{"rosmaster", "--core", "-p", std::to_string(port), "-w", "3"}, bench.dir + "/master.log");
  int ros_argc = 1;
  char name[] = "lumaweave_ros_bench";
  char* ros_argv[] = {name, nullptr};
  ros::init(ros_argc, ros_argv, "lumaweave_ros_bench", ros::init_options::NoSigintHandler);
  // If the master is still not reachable after 15 s, the benchmarks run anyway.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!ros::master::check() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops rosmaster through Process's destructor once every benchmark has finished.
  bench.master.reset();
  std::error_code ec;
  // The error_code overload ignores a failed removal instead of throwing.
  fs::remove_all(bench.dir, ec);
  return 0;
}
