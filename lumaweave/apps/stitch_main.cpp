// lumaweave-stitch: stitches the two cameras of the rig into one wide video or image set.
//
//   lumaweave-stitch                       built-in demo (synthetic rig over opencv-doc's vtest.avi)
//   lumaweave-stitch SETTINGS.json LEFT RIGHT OUTPUT [--async] [--fused] [--seamless] [--frames N] [--verbose]
//
// --fused: undistortion and projection in one resampling (the settings key "fused_warping").
// --seamless: exposure compensation, a moving seam and multi-band blending (the key "seamless";
// with a settings document that names none of the stages, the program's own choice of them).
//
// LEFT/RIGHT: two videos, two image sequences (printf patterns such as cam0/%04d.png) or two
// images. OUTPUT: a video file (.avi, .mp4, .mkv), a folder (ends with '/'; frames as PNG) or,
// for two images, an image file. Files are written under a temporary name and renamed when
// finished; Ctrl-C or SIGTERM stops after the current frame with the output finished.
#include <atomic>
#include <climits>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "cli_args.hpp"
#include "cli_console.hpp"
#include "cli_output.hpp"
#include "cli_signals.hpp"
#include "frame_staging.hpp"
#include "frame_source.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "lumaweave/settings_file.hpp"
#include "rig_synth.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string settings, left, right, output;
  bool async = false;
  bool fused = false;
  bool seamless = false;
  bool verbose = false;
  long max_frames = -1;
};

using lwapps::hasExt;
using Source = lwapps::FrameSource;

// Where stitched frames go: a video file, a folder of PNGs, or one image. Files are written
// under a temporary name beside the final one and renamed by finish().
class Sink {
 public:
  // Checks the output and, for a file, creates its temporary (so an unwritable place is
  // found before any frame is stitched).
  bool open(const std::string& path, bool single_image, double fps, std::string& error) {
    _folder = !path.empty() && path.back() == '/';
    _single = single_image && !_folder;
    if (_folder) {
      _path = path;
      std::error_code ec;
      fs::create_directories(path, ec);
      if (ec) error = "cannot create output folder " + path + ": " + ec.message();
      return !ec;
    }
    if (!_single && !hasExt(path, {".avi", ".mp4", ".mkv"})) {
      error = "output must be a video (.avi, .mp4, .mkv), a folder ending with '/', or an image for two images";
      return false;
    }
    if (_single && !cv::haveImageWriter(path)) {
      error = "cannot write " + path + ": not an image file name OpenCV can write";
      return false;
    }
    _fps = fps > 0 && fps < 1000 ? fps : 25;
    _file = std::make_unique<lwapps::PendingFile>(path);
    return _file->create(error);
  }
  bool write(const cv::Mat& bgr, std::string& error) {
    ++_count;
    if (_folder) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%06ld.png", _count - 1);
      lwapps::PendingFile frame((fs::path(_path) / name).string());
      if (!frame.create(error)) return false;
      if (!cv::imwrite(frame.temp(), bgr)) error = "cannot write into " + _path;
      return error.empty() && frame.commit(error);
    }
    if (_single) {
      if (!cv::imwrite(_file->temp(), bgr)) error = "cannot write image " + _file->path();
      return error.empty();
    }
    if (!_writer.isOpened()) {
      const int fourcc = hasExt(_file->path(), {".avi"}) ? cv::VideoWriter::fourcc('M', 'J', 'P', 'G')
                                                         : cv::VideoWriter::fourcc('m', 'p', '4', 'v');
      if (!_writer.open(_file->temp(), fourcc, _fps, bgr.size())) {
        error = "cannot write video " + _file->path();
        return false;
      }
    }
    _writer.write(bgr);
    return true;
  }
  // Closes the video (header and index written) and gives the file its name.
  bool finish(std::string& error) {
    if (_writer.isOpened()) _writer.release();
    if (!_file || _count == 0) return true;
    return _file->commit(error);
  }
  long count() const { return _count; }

 private:
  std::string _path;
  bool _folder = false, _single = false;
  double _fps = 25;
  std::unique_ptr<lwapps::PendingFile> _file;
  cv::VideoWriter _writer;
  long _count = 0;
};

struct RunResult {
  long frames = 0;
  double seconds = 0;  // reading, stitching and writing
  double busy = 0;     // stitching alone, with upload and download (synchronous mode)
};

// One line rewritten in place on a terminal; a plain line per update in a log. The same
// figure in both modes: frame pairs done, end to end.
void progress(long n, long total, double fps) {
  static const bool tty = isatty(fileno(stdout));
  std::printf(tty ? "\r" : "");
  if (total > 0)
    std::printf("frame %ld/%ld  %.1f fps", n, total, fps);
  else
    std::printf("frame %ld  %.1f fps", n, fps);
  std::printf(tty ? "" : "\n");
  std::fflush(stdout);
}

// Reads both sources pair by pair and stitches them, synchronously or through the pipeline.
// An interrupt stops it after the current frame pair, with every pair fed so far written.
bool run(lumaweave::LiveStitcher& stitcher, Source& left, Source& right, Sink& sink, const Options& opt,
         long total, RunResult& result, std::string& error) {
  const bool async = opt.async;
  cv::Mat l, r;
  if (!left.read(l) || !right.read(r)) {
    error = "no frame could be read from the inputs";
    return false;
  }
  if (l.size() != r.size()) {
    std::ostringstream msg;
    msg << "frame sizes differ: left " << l.size() << ", right " << r.size();
    error = msg.str();
    return false;
  }
  const cv::Size size = l.size();
  std::mutex out_mutex;
  // Per-frame transfers through page-locked buffers: the frames in, the stitched frame out
  // (the pipeline's output thread has its own).
  lwapps::FrameStaging staging(2), delivery(0);
  std::atomic<long> delivered{0};
  std::string sink_error;
  lwapps::quietly(opt.verbose, [&] {
    stitcher.prepare(size, false);
    if (async) {
      // The pipeline delivers on its own thread; the host keeps feeding meanwhile. The output
      // thread starts only with a callback set before enabling.
      stitcher.set_output_callback([&](lumaweave::cuda::GpuMat& rgba, uint64_t) {
        cv::Mat bgr;
        cv::cvtColor(delivery.fromDevice(rgba), bgr, cv::COLOR_RGBA2BGR);
        std::lock_guard<std::mutex> lock(out_mutex);
        if (sink_error.empty()) sink.write(bgr, sink_error);
        ++delivered;
      });
      stitcher.prepare(size, true);
    }
  });
  const auto t_start = Clock::now();
  auto elapsed = [&] { return std::max(1e-9, std::chrono::duration<double>(Clock::now() - t_start).count()); };
  double busy = 0;

  long n = 0;
  cv::Mat host_out;
  while (true) {
    if (l.size() != size || r.size() != size) {
      std::ostringstream msg;
      msg << "frame " << n << ": sizes differ from the first frame " << size;
      error = msg.str();
      break;
    }
    const auto t0 = Clock::now();
    if (async) {
      // Converted straight into the staging buffers.
      cv::Mat rgba_l = staging.input(0, size, CV_8UC4), rgba_r = staging.input(1, size, CV_8UC4);
      cv::cvtColor(l, rgba_l, cv::COLOR_BGR2RGBA);
      cv::cvtColor(r, rgba_r, cv::COLOR_BGR2RGBA);
      if (!stitcher.feed(staging.toDevice(), uint64_t(n))) {
        error = "the pipeline refused frame " + std::to_string(n);
        break;
      }
    } else {
      l.copyTo(staging.input(0, size, CV_8UC3));
      r.copyTo(staging.input(1, size, CV_8UC3));
      lumaweave::cuda::GpuMat& out = staging.output(stitcher.output_size(), CV_8UC3);
      if (!stitcher.process(staging.toDevice(), out)) {
        error = "the stitcher refused frame " + std::to_string(n);
        break;
      }
      host_out = staging.fromDevice(out);
    }
    busy += std::chrono::duration<double>(Clock::now() - t0).count();
    ++n;
    if (!async && !sink.write(host_out, error)) break;
    if (n % 10 == 0) progress(n, total, n / elapsed());
    if (lwapps::interrupted()) break;
    if (opt.max_frames > 0 && n >= opt.max_frames) break;
    if (!left.read(l) || !right.read(r)) break;
  }
  if (async) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (delivered < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lwapps::quietly(opt.verbose, [&] { stitcher.prepare(size, false); });
    if (error.empty() && delivered < n) error = "the pipeline delivered only " + std::to_string(delivered.load()) +
                                                " of " + std::to_string(n) + " frames";
    if (error.empty()) error = sink_error;
  }
  if (n % 10 != 0) progress(n, total, n / elapsed());
  if (isatty(fileno(stdout))) std::printf("\n");
  result.frames = n;
  result.seconds = elapsed();
  result.busy = busy;
  // Whatever stopped the run, the frames written so far make a finished file.
  std::string finish_error;
  if (!sink.finish(finish_error) && error.empty()) error = finish_error;
  return error.empty();
}

void report(const RunResult& r, bool async) {
  std::printf("stitched %ld frame pairs (%s): %.1f frames per second end to end", r.frames,
              async ? "pipeline" : "process", r.frames / std::max(1e-9, r.seconds));
  if (async)
    std::printf(" (the pipeline overlaps stitching with reading and writing)\n");
  else
    std::printf(", %.1f stitching alone (with upload and download)\n", r.frames / std::max(1e-9, r.busy));
}

// --seamless: the mode on, and for each stage the settings leave off, a choice that suits a
// live rig (gains every second at quarter size, the seam at quarter size, 5 bands over the
// middle 240 columns of the overlap).
void applySeamless(lumaweave::LiveStitcher::Settings& s, bool on) {
  if (!on) return;
  s.seamless = true;
  if (s.expos_comp_type == "no") {
    s.expos_comp_type = "gain_blocks";
    s.expos_comp_scale = 0.25;
    s.expos_comp_interval = 30;
  }
  if (s.seam_type == "no") {
    s.seam_type = "gc_color";
    s.seam_scale = 0.25;
    s.seam_find_terminal_cost = 10000;
    s.seam_find_bad_penalty = 2000;
  }
  if (s.blend_type == "no") {
    s.blend_type = "multiband";
    if (s.blend_margin < 240) s.blend_margin = 240;
  }
}

const double kRightExposure = 1.3;  // the demo's cameras are exposed independently

int demo(const Options& opt) {
  const bool async = opt.async;
  const std::string data = LUMAWEAVE_OPENCV_DATA;
  const fs::path dir = "demo";
  fs::create_directories(dir);
  std::printf(
      "demo: synthetic rig (1280x720, barrel lens, cameras 40 degrees apart, the right one exposed 1.3 times "
      "brighter) over %s/vtest.avi\n",
      data.c_str());
  lwrig::RigSetup setup;
  const lwrig::Rig rig(setup);
  std::string info, params;
  if (!rig.write_files(dir.string(), info, params)) {
    return lwapps::fail(lwapps::program(), "cannot write the rig's camera files into " + dir.string());
  }
  cv::VideoCapture scene(data + "/vtest.avi");
  if (!scene.isOpened()) {
    return lwapps::fail(lwapps::program(), "cannot open " + data + "/vtest.avi (install opencv-doc)");
  }
  // Render both camera videos first, so the stitching below reads real video files.
  const long frames = 60;
  cv::VideoWriter cam0((dir / "camera0.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                       setup.frame_size);
  cv::VideoWriter cam1((dir / "camera1.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                       setup.frame_size);
  cv::Mat first_scene;
  for (long i = 0; i < frames; ++i) {
    cv::Mat s;
    if (!scene.read(s)) break;
    std::vector<cv::Mat> views;
    rig.render(s, views);
    views[1].convertTo(views[1], CV_8U, kRightExposure);
    if (first_scene.empty()) {
      first_scene = s.clone();
      cv::imwrite((dir / "camera0.png").string(), views[0]);
      cv::imwrite((dir / "camera1.png").string(), views[1]);
    }
    cam0.write(views[0]);
    cam1.write(views[1]);
  }
  cam0.release();
  cam1.release();
  {
    // Paths in a settings file are relative to its own folder.
    std::ofstream settings(dir / "settings.json");
    settings << "{\n  \"cameras_info\": \"" << fs::path(info).filename().string() << "\",\n  \"cameras_calib\": \""
             << fs::path(params).filename().string() << "\",\n  \"warping_mode\": \"spherical\"\n}\n";
  }
  std::printf("demo: wrote %s, %s, %s, %s\n", (dir / "camera0.avi").c_str(), (dir / "camera1.avi").c_str(),
              info.c_str(), params.c_str());

  std::unique_ptr<lumaweave::LiveStitcher::Settings> settings;
  std::unique_ptr<lumaweave::LiveStitcher> stitcher;
  lwapps::quietly(opt.verbose, [&] {
    settings = std::make_unique<lumaweave::LiveStitcher::Settings>(
        lumaweave::load_settings_file((dir / "settings.json").string()));
    settings->fused_warping = settings->fused_warping || opt.fused;
    applySeamless(*settings, opt.seamless);
    stitcher = std::make_unique<lumaweave::LiveStitcher>(*settings);
  });
  Source left, right;
  std::string error;
  if (!left.open((dir / "camera0.avi").string(), error) || !right.open((dir / "camera1.avi").string(), error))
    return lwapps::fail(lwapps::program(), error);
  Sink sink;
  if (!sink.open((dir / "stitched.avi").string(), false, 10, error)) return lwapps::fail(lwapps::program(), error);
  RunResult result;
  Options demo_opt = opt;
  demo_opt.max_frames = frames;
  if (!run(*stitcher, left, right, sink, demo_opt, frames, result, error)) return lwapps::fail(lwapps::program(), error);
  if (lwapps::interrupted()) {
    std::printf("interrupted after %ld frames\n", result.frames);
    return lwapps::interruptedStatus();
  }
  report(result, async);

  // One still, and how close it is to the panorama seen directly from the scene.
  std::vector<cv::Mat> views;
  rig.render(first_scene, views);
  views[1].convertTo(views[1], CV_8U, kRightExposure);
  std::vector<lumaweave::cuda::GpuMat> in{lumaweave::cuda::GpuMat(views[0]), lumaweave::cuda::GpuMat(views[1])};
  lumaweave::cuda::GpuMat out;
  cv::Mat still;
  lwapps::quietly(opt.verbose, [&] {
    stitcher->prepare(setup.frame_size, false);
    stitcher->process(in, out);
    out.download(still);
  });
  cv::imwrite((dir / "stitched.png").string(), still);
  // The same still with the seamless stages, to set beside the hard cut.
  lumaweave::LiveStitcher::Settings seamless_settings = *settings;
  applySeamless(seamless_settings, true);
  lwapps::quietly(opt.verbose, [&] {
    lumaweave::LiveStitcher seamless(seamless_settings);
    seamless.prepare(setup.frame_size, false);
    seamless.process(in, out);
    out.download(still);
  });
  cv::imwrite((dir / "stitched_seamless.png").string(), still);
  std::printf("demo: wrote %s (%dx%d), %s and %s\n", (dir / "stitched.avi").c_str(), still.cols, still.rows,
              (dir / "stitched.png").c_str(), (dir / "stitched_seamless.png").c_str());
  return 0;
}

const char* const kHelp =
    "usage: lumaweave-stitch [--async] [--fused] [--seamless] [--frames N] [--verbose] SETTINGS.json LEFT RIGHT OUTPUT\n"
    "       lumaweave-stitch [--async] [--fused] [--seamless] [--verbose]   (built-in demo, writes demo/)\n"
    "\n"
    "Stitches the two cameras of the rig into one wide video or image.\n"
    "  SETTINGS.json  the stitcher's settings; file paths in it are relative to its folder\n"
    "  LEFT, RIGHT    two videos, two image sequences (cam0/%04d.png) or two images\n"
    "  OUTPUT         a video (.avi, .mp4, .mkv), a folder ending with '/' (frames as PNG), or an\n"
    "                 image for two images; written under a temporary name until finished\n"
    "\n"
    "  --async        run the three-thread pipeline instead of one call per frame pair\n"
    "  --fused        undistort and project in one resampling (settings key \"fused_warping\")\n"
    "  --seamless     exposure compensation, a seam that follows the scene, multi-band blending\n"
    "                 (settings key \"seamless\"; stages the settings leave at \"no\" get defaults)\n"
    "  --frames N     stop after N frame pairs (N >= 1)\n"
    "  --verbose      also show the library's own messages (settings, geometry, stages)\n"
    "  --help, --version\n"
    "\n"
    "Ctrl-C or SIGTERM stops after the current frame pair; the output keeps every frame written\n"
    "(exit status 130 or 143).\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string name = "lumaweave-stitch";
  lwapps::setProgram(name);
  lwapps::CommandLine cl(name, {lwapps::Option::flag("--async"), lwapps::Option::flag("--fused"),
                                lwapps::Option::flag("--seamless"), lwapps::Option::flag("--verbose"),
                                lwapps::Option::integer("--frames", 1, LONG_MAX, "a whole number of frame pairs, 1 or more")});
  const auto status = cl.parse(argc, argv);
  if (status != lwapps::CommandLine::kRun) return lwapps::finish(cl, status, name, kHelp);
  Options opt;
  opt.async = cl.has("--async");
  opt.fused = cl.has("--fused");
  opt.seamless = cl.has("--seamless");
  opt.verbose = cl.has("--verbose");
  opt.max_frames = cl.integer("--frames", -1);
  const std::vector<std::string>& pos = cl.positional();
  if (!pos.empty() && pos.size() != 4)
    return lwapps::fail(name, "expected SETTINGS.json LEFT RIGHT OUTPUT, got " + std::to_string(pos.size()) +
                                  " names (see --help)", 2);
  lwapps::catchInterrupts();
  try {
    if (pos.empty()) return demo(opt);
    opt.settings = pos[0];
    opt.left = pos[1];
    opt.right = pos[2];
    opt.output = pos[3];

    std::string error;
    const bool folder = !opt.output.empty() && opt.output.back() == '/';
    if (!lwapps::checkOutput(opt.output, {opt.settings, opt.left, opt.right}, folder, error)) {
      if (!folder && fs::is_directory(opt.output)) error += " (or end it with '/' for a folder of frames)";
      return lwapps::fail(name, error);
    }
    std::unique_ptr<lumaweave::LiveStitcher> stitcher;
    lwapps::quietly(opt.verbose, [&] {
      try {
        lumaweave::LiveStitcher::Settings settings(lumaweave::load_settings_file(opt.settings));
        settings.fused_warping = settings.fused_warping || opt.fused;
        applySeamless(settings, opt.seamless);
        stitcher = std::make_unique<lumaweave::LiveStitcher>(settings);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    if (!stitcher) {
      if (error.rfind("settings file", 0) == 0 || error.rfind("cannot read settings", 0) == 0)
        return lwapps::fail(name, error);
      return lwapps::fail(name, "bad settings in " + lwapps::absolute(opt.settings) + ": " + error);
    }
    Source left, right;
    if (!left.open(opt.left, error) || !right.open(opt.right, error)) return lwapps::fail(name, error);
    if (left.still() != right.still()) return lwapps::fail(name, "give two images or two videos, not one of each");
    Sink sink;
    if (!sink.open(opt.output, left.still(), left.fps(), error)) return lwapps::fail(name, error);
    long total = std::min(left.length(), right.length());
    if (opt.max_frames > 0 && total > opt.max_frames) total = opt.max_frames;
    RunResult result;
    if (!run(*stitcher, left, right, sink, opt, total, result, error)) return lwapps::fail(name, error);
    if (lwapps::interrupted()) {
      std::printf("interrupted after %ld frames; wrote %s\n", result.frames, opt.output.c_str());
      return lwapps::interruptedStatus();
    }
    report(result, opt.async);
    std::printf("wrote %s\n", opt.output.c_str());
  } catch (const std::exception& e) {
    return lwapps::fail(name, e.what());
  }
  return 0;
}
