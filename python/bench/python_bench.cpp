// lumaweave.LiveStitcher.process from Python against LiveStitcher::process from C++ on the same
// 1280x720 frames (spherical projection, with undistortion), in the same run. The Python calls
// run in an interpreter embedded in this program; the argument is the number of worker threads.
//   BM_CppProcess      frames already device images, output into a reused device image
//   BM_PythonProcessOut  stitcher.process(a, b, out=panorama): arrays in, written in place
//   BM_PythonProcess     stitcher.process(a, b): a new panorama array per call
// And the module's transfers of one such pair on the cuda backend's way (both frames up, the
// panorama down), measured here on the host backend's memory: pageable, as the module did
// before (BM_PyTransferPageable), against its page-locked staging, mapped as where the device
// shares the host's RAM (BM_PyTransferMapped) and not (BM_PyTransferPageLocked).
#include <filesystem>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include "bench_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "rig_synth.hpp"
#include "transfers.hpp"

namespace py = pybind11;
namespace lc = lumaweave::cuda;

namespace {

struct Setup {
  lwrig::Rig rig{[] {
    lwrig::RigSetup s;
    s.frame_size = cv::Size(1280, 720);
    return s;
  }()};
  std::string settings;
  std::vector<cv::Mat> frames;
  cv::Size output;

  Setup() {
    const std::string dir = (std::filesystem::temp_directory_path() / "lumaweave_python_bench").string();
    std::filesystem::create_directories(dir);
    std::string info, params;
    rig.write_files(dir, info, params);
    settings = "{\"cameras_info\": \"" + info + "\", \"cameras_calib\": \"" + params + "\"}";
    rig.render(lwbench::scene(cv::Size(1600, 1200)), frames);
    lumaweave::LiveStitcher stitcher{lumaweave::LiveStitcher::Settings(settings)};
    stitcher.prepare(cv::Size(1280, 720), false);
    output = stitcher.output_size();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The interpreter lives for the whole program (pybind11 allows one per process).
struct Python {
  py::scoped_interpreter interpreter;
  py::object stitcher, process, process_out, f0, f1;

  Python() {
    py::module_::import("sys").attr("path").attr("insert")(0, LW_PY_PACKAGE_PARENT);
    py::module_ lw = py::module_::import("lumaweave");
    stitcher = lw.attr("LiveStitcher")(setup().settings);
    stitcher.attr("prepare")(py::make_tuple(1280, 720));
    auto array = [](const cv::Mat& m) {
      py::array_t<uint8_t> a({m.rows, m.cols, 3});
      std::memcpy(a.mutable_data(), m.data, m.total() * m.elemSize());
      return a;
    };
    f0 = array(setup().frames[0]);
    f1 = array(setup().frames[1]);
    process = stitcher.attr("process");
    py::object out = process(f0, f1);
    process_out = py::module_::import("functools").attr("partial")(process, py::arg("out") = out);
  }
};

Python& python() {
  static Python p;
  return p;
}

void BM_CppProcess(benchmark::State& state) {
  cv::setNumThreads(int(state.range(0)));
  lumaweave::LiveStitcher st{lumaweave::LiveStitcher::Settings(setup().settings)};
  st.prepare(cv::Size(1280, 720), false);
  std::vector<lc::GpuMat> frames;
  for (const cv::Mat& f : setup().frames) frames.emplace_back(f);
  lc::GpuMat out;
  st.process(frames, out);
  for (auto _ : state) benchmark::DoNotOptimize(st.process(frames, out));
  state.SetItemsProcessed(state.iterations());
}

void runPython(benchmark::State& state, bool with_out) {
  cv::setNumThreads(int(state.range(0)));
  Python& p = python();
  py::object& call = with_out ? p.process_out : p.process;
  for (auto _ : state) benchmark::DoNotOptimize(call(p.f0, p.f1).ptr());
  state.SetItemsProcessed(state.iterations());
}

void BM_PythonProcessOut(benchmark::State& state) { runPython(state, true); }
void BM_PythonProcess(benchmark::State& state) { runPython(state, false); }

// The arrays stand for NumPy's memory (pageable); the library's output is a device image.
void BM_PyTransferPageable(benchmark::State& state) {
  const std::vector<cv::Mat>& arrays = setup().frames;
  lc::GpuMat device[2];
  const lc::GpuMat written(setup().output, CV_8UC3, cv::Scalar::all(7));
  cv::Mat out(setup().output, CV_8UC3);
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) device[i].upload(arrays[i]);
    written.download(out);
    benchmark::DoNotOptimize(out.data);
  }
}

void staged(benchmark::State& state, lwpy::Staging staging) {
  const std::vector<cv::Mat>& arrays = setup().frames;
  lwpy::Upload up[2] = {lwpy::Upload(staging), lwpy::Upload(staging)};
  lwpy::Download down(staging);
  const lc::GpuMat library_out(setup().output, CV_8UC3, cv::Scalar::all(7));
  cv::Mat out(setup().output, CV_8UC3);
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(up[i](arrays[i]).data);
    // Mapped, the library composes into the target in place; elsewhere it is downloaded.
    lc::GpuMat& target = down.target(out);
    down.finish(staging == lwpy::Staging::Mapped ? target : library_out, out);
    benchmark::DoNotOptimize(out.data);
  }
}

void BM_PyTransferMapped(benchmark::State& state) { staged(state, lwpy::Staging::Mapped); }
void BM_PyTransferPageLocked(benchmark::State& state) { staged(state, lwpy::Staging::PageLocked); }

#define LW_XFER ->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_PyTransferPageable) LW_XFER;
BENCHMARK(BM_PyTransferMapped) LW_XFER;
BENCHMARK(BM_PyTransferPageLocked) LW_XFER;

#define LW_ARGS ->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)
BENCHMARK(BM_CppProcess) LW_ARGS;
BENCHMARK(BM_PythonProcessOut) LW_ARGS;
BENCHMARK(BM_PythonProcess) LW_ARGS;

const bool registered = (lwbench::compare("BM_PythonProcessOut", "BM_CppProcess"),
                         lwbench::compare("BM_PythonProcess", "BM_CppProcess"),
                         lwbench::compare("BM_PyTransferMapped", "BM_PyTransferPageable"),
                         lwbench::compare("BM_PyTransferPageLocked", "BM_PyTransferPageable"), true);

}  // namespace

int main(int argc, char** argv) {
  python();  // the interpreter before the first benchmark, on the main thread
  return lwbench::run(argc, argv);
}
