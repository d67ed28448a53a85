// lumaweave.LiveStitcher: the live stitcher with NumPy frames.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include <opencv2/imgproc.hpp>

#include "arrays.hpp"
#include "common.hpp"
#include "lumaweave/cuda/ops.hpp"
#include "lumaweave/live_stitcher.hpp"
#include "transfers.hpp"

namespace lwpy {

namespace {

using lumaweave::LiveStitcher;
using lumaweave::cuda::GpuMat;

class PyLiveStitcher;

// Stitchers still open, closed at interpreter exit: their pipeline threads must not call into
// Python once it is finalising.
std::mutex g_open_mutex;
std::set<PyLiveStitcher*> g_open;

// Wraps a LiveStitcher for Python. A null _stitcher means the object is closed. Each entry point
// drops the GIL, takes its mutex and only then checks _stitcher, because close may run on another
// thread. process and prepare share _call_mutex, while feed and fetch each have their own, so a
// producer, a consumer and other calls can run concurrently.
class PyLiveStitcher {
 public:
  // Settings are parsed while holding the GIL because they touch Python objects. The library
  // object is built without it. The threshold is re-applied after construction, and the object is
  // registered in g_open only once construction has succeeded.
  PyLiveStitcher(py::object settings, int buffer_size) {
    LiveStitcher::Settings s = parseSettings(settings, buffer_size);
    py::gil_scoped_release nogil;
    _stitcher = std::make_unique<LiveStitcher>(s);
    applyUserLogLevel();
    std::lock_guard<std::mutex> lock(g_open_mutex);
    g_open.insert(this);
  }

  ~PyLiveStitcher() {
    // The pipeline threads may be waiting for the GIL in the callback.
    py::gil_scoped_release nogil;
    // shutdown runs without the GIL so that pipeline threads blocked on it in the callback or log
    // sink can finish.
    shutdown();
  }

  void close() {
    // close is refused inside the output callback, which runs on the pipeline's own thread.
    refuseFromCallback("close");
    py::gil_scoped_release nogil;
    shutdown();
  }

  void prepare(py::object size_obj, bool enable_async) {
    refuseFromCallback("prepare");
    const cv::Size size = toSize(size_obj, "size");
    if (size.width <= 0 || size.height <= 0) {
      throw py::value_error("size must be positive, got (" + std::to_string(size.width) + ", " +
                            std::to_string(size.height) + ")");
    }
    ReasonCapture capture;
    std::string failure;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(_call_mutex);
      if (!_stitcher) {
        failure = "the LiveStitcher is closed";
      } else try {
        // _prepared is cleared first, so a failed prepare leaves the stitcher unprepared rather
        // than with a stale size.
        _prepared = false;
        _stitcher->prepare(size, enable_async);
        _prepared = true;
        _input_size = size;
        _async = enable_async;
      } catch (const cv::Exception&) {
        _async = false;
        // OpenCV exceptions are rethrown so the module's translator raises cv2.error. Other
        // failures are carried out as text, because lumaweave.Error can only be raised once the
        // GIL is held again.
        throw;
      } catch (const std::exception& e) {
        _async = false;
        failure = e.what();
      }
    }
    // On a closed stitcher the message is "the LiveStitcher is closed" alone; otherwise it is
    // prefixed with "prepare failed: ".
    if (!failure.empty()) raiseError(_stitcher ? "prepare failed: " + failure : failure);
  }

  py::array process(py::object frame0, py::object frame1, py::object out) {
    // process takes 3-channel frames, while feed takes 4-channel ones. Shapes and the output array
    // are checked and allocated while the GIL is held.
    HostImage in0 = hostImage(frame0, "frame0", {3});
    HostImage in1 = hostImage(frame1, "frame1", {3});
    checkFrames(in0, in1, "process");
    if (_async) raiseError("the pipeline is running: use feed and fetch, or prepare(size, enable_async=False)");
    const cv::Size out_size = stitcher().output_size();
    cv::Mat out_mat;
    py::array result = outputArray(out, out_size, out_mat);

    ReasonCapture capture;
    bool ok = false, closed = false;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(_call_mutex);
      // This is rechecked under the lock because a close on another thread may have run after
      // checkFrames saw an open stitcher.
      closed = !_stitcher;
      if (!closed) {
        std::vector<GpuMat> frames{_up[0](in0.mat), _up[1](in1.mat)};
        GpuMat& target = _down.target(out_mat);
        ok = _stitcher->process(frames, target);
        // out_mat only receives the panorama when process succeeded.
        if (ok) _down.finish(target, out_mat);
      }
    }
    if (closed) raiseError("the LiveStitcher is closed");
    // The reason is built from the library messages this thread wrote during the call.
    if (!ok) raiseError("process refused the frames: " + capture.reason());
    return result;
  }

  bool feed(py::object frame0, py::object frame1, uint64_t timestamp) {
    HostImage in0 = hostImage(frame0, "frame0", {4});
    HostImage in1 = hostImage(frame1, "frame1", {4});
    checkFrames(in0, in1, "feed");
    if (!_async) raiseError("the pipeline is not running: prepare(size, enable_async=True) first");
    ReasonCapture capture;
    // Only _feed_mutex is taken, so a blocked feed does not hold up process, prepare or fetch.
    // shutdown switches the pipeline off before taking this mutex, which lets a waiting feed
    // return.
    py::gil_scoped_release nogil;  // feed blocks while every buffer is busy
    std::lock_guard<std::mutex> lock(_feed_mutex);
    // Once closed, feed returns False instead of raising, matching the documented result when the
    // pipeline stopped.
    if (!_stitcher) return false;
    std::vector<GpuMat> frames{_feed_up[0](in0.mat), _feed_up[1](in1.mat)};
    return _stitcher->feed(frames, timestamp);  // the null stream: the arrays are free on return
  }

  py::tuple fetch() {
    const cv::Size out_size = stitcher().output_size();
    cv::Mat out_mat;
    // The result array is allocated before the lock, so it is discarded when no frame is ready.
    py::array image = newImage(out_size, 3, out_mat);
    uint64_t timestamp = 0;
    bool ok = false;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(_fetch_mutex);
      // An open stitcher whose pipeline is off yields (False, None, 0); only a stitcher closed
      // before the call raises, through stitcher().
      if (_stitcher && _async) {
        GpuMat& target = _fetch_down.target(out_mat);
        ok = _stitcher->fetch(target, timestamp);
        if (ok) _fetch_down.finish(target, out_mat);
      }
    }
    if (!ok) return py::make_tuple(false, py::none(), 0);
    return py::make_tuple(true, image, timestamp);
  }

  void setOutputCallback(py::object callback) {
    refuseFromCallback("set_output_callback");
    if (!callback.is_none() && !PyCallable_Check(callback.ptr())) {
      throw py::type_error("callback must be callable(image, timestamp) or None");
    }
    LiveStitcher::callback_t cb;
    if (!callback.is_none()) {
      // The Python callable is released with the GIL taken, whichever thread drops it last.
      std::shared_ptr<py::object> fn(new py::object(py::reinterpret_borrow<py::object>(callback)), [](py::object* p) {
        py::gil_scoped_acquire gil;
        delete p;
      });
      // Called on the pipeline's one output thread, so one reused buffer serves every frame.
      auto staged = std::make_shared<lumaweave::cuda::HostMem>(lumaweave::cuda::HostMem::PAGE_LOCKED);
      // The buffer is shared by every call of this callback, so each frame is downloaded into it
      // and wrapped as a new array.
      cb = [fn, staged](GpuMat& rgba, uint64_t timestamp) {
        lumaweave::cuda::download(rgba, *staged);  // outside the GIL: the image is overwritten by the next frame
        py::gil_scoped_acquire gil;
        // The flag is set for the Python call so that prepare, close and set_output_callback
        // invoked from inside it raise instead of running on the pipeline thread.
        setInOutputCallback(true);
        try {
          (*fn)(toArray(staged->createMatHeader()), timestamp);
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("lumaweave.LiveStitcher output callback");
        } catch (const std::exception& e) {
          // Non-Python exceptions are turned into a RuntimeError and reported unraisable with the
          // callable as the object, so the pipeline thread never sees an exception.
          PyErr_SetString(PyExc_RuntimeError, e.what());
          PyErr_WriteUnraisable(fn->ptr());
        }
        setInOutputCallback(false);
      };
    }
    // Raises on a closed stitcher while the GIL is still held. The check is repeated under the
    // lock.
    stitcher();
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(_call_mutex);
    if (_stitcher) _stitcher->set_output_callback(cb);
  }

  py::tuple outputSize() { return fromSize(stitcher().output_size()); }
  // None until a prepare has succeeded, since _input_size only changes on success.
  py::object inputSize() { return _prepared ? py::object(fromSize(_input_size)) : py::object(py::none()); }
  bool prepared() const { return _prepared; }
  bool asyncEnabled() const { return _async; }
  bool closed() const { return !_stitcher; }

  py::tuple blendedRect() { return fromRect(stitcher().blended_rect()); }

  py::list seamMasks() {
    // The masks are downloaded under _call_mutex without the GIL and turned into arrays only after
    // the GIL is retaken.
    if (_async) raiseError("the seam masks belong to the pipeline while it runs");
    std::vector<cv::Mat> masks;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(_call_mutex);
      if (_stitcher)
        for (const GpuMat& m : _stitcher->seam_masks()) m.download(masks.emplace_back());
    }
    py::list out;
    for (const cv::Mat& m : masks) out.append(toArray(m));
    return out;
  }

  // Ends the pipeline and frees the stitcher; called without the GIL.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(g_open_mutex);
      // The object leaves g_open first, so closeAll started later skips it. A second shutdown
      // returns at the null check, which makes close, __exit__ and the destructor safe to combine.
      g_open.erase(this);
    }
    std::lock_guard<std::mutex> lock(_call_mutex);
    if (!_stitcher) return;
    // Switching the pipeline off wakes a feed that waits for a buffer; then both feed and fetch
    // are out of the stitcher before it goes.
    if (_async && _prepared) _stitcher->prepare(_input_size, false);
    _async = false;
    std::lock_guard<std::mutex> feed_lock(_feed_mutex);
    std::lock_guard<std::mutex> fetch_lock(_fetch_mutex);
    _stitcher.reset();
  }

  static void closeAll() {
    std::set<PyLiveStitcher*> open;
    {
      std::lock_guard<std::mutex> lock(g_open_mutex);
      // The set is copied because shutdown erases from g_open and takes g_open_mutex itself.
      open = g_open;
    }
    // The GIL is released because pipeline threads being stopped may be waiting for it in a
    // callback or log call.
    py::gil_scoped_release nogil;
    for (PyLiveStitcher* s : open) s->shutdown();
  }

 private:
  static LiveStitcher::Settings parseSettings(py::object settings, int buffer_size) {
    // Settings type and file errors are raised before the buffer_size check; for example, a dict
    // with buffer_size=0 gives "buffer_size must be at least 1, got 0".
    const std::string text = settingsText(settings, "LiveStitcher");
    if (buffer_size < 1) throw py::value_error("buffer_size must be at least 1, got " + std::to_string(buffer_size));
    try {
      LiveStitcher::Settings s(text);
      s.buffer_size = buffer_size;
      return s;
    } catch (const std::exception& e) {
      throw py::value_error(std::string("LiveStitcher settings do not load: ") + e.what());
    }
  }

  LiveStitcher& stitcher() {
    if (!_stitcher) raiseError("the LiveStitcher is closed");
    return *_stitcher;
  }

  void refuseFromCallback(const char* what) {
    if (inOutputCallback()) {
      raiseError(std::string(what) + " cannot be called from the output callback (it runs on the pipeline's thread)");
    }
  }

  void checkFrames(const HostImage& in0, const HostImage& in1, const char* call) {
    // The order of checks is closed, then unprepared, then size. For example, a stitcher prepared
    // for 1280x720 given a 640x480 second frame raises "frame1 is 640x480, the stitcher is
    // prepared for 1280x720".
    stitcher();
    if (!_prepared) raiseError(std::string(call) + ": the LiveStitcher is not prepared; call prepare(size) first");
    const HostImage* frames[2] = {&in0, &in1};
    for (int i = 0; i < 2; ++i) {
      const cv::Size s = frames[i]->mat.size();
      if (s != _input_size) {
        throw py::value_error("frame" + std::to_string(i) + " is " + std::to_string(s.width) + "x" +
                              std::to_string(s.height) + ", the stitcher is prepared for " +
                              std::to_string(_input_size.width) + "x" + std::to_string(_input_size.height));
      }
    }
  }

  // The caller's `out` array (checked) or a new one, with a Mat header over it.
  static py::array outputArray(py::object out, cv::Size size, cv::Mat& header) {
    if (out.is_none()) return newImage(size, 3, header);
    const std::string expected =
        "(" + std::to_string(size.height) + ", " + std::to_string(size.width) + ", 3)";
    if (!py::isinstance<py::array>(out)) throw py::type_error("out must be a numpy.ndarray or None");
    py::array a = py::reinterpret_borrow<py::array>(out);
    if (!a.dtype().is(py::dtype::of<uint8_t>())) {
      throw py::type_error("out must be a numpy.ndarray of uint8, got dtype " + std::string(py::str(a.dtype())));
    }
    if (a.ndim() != 3 || a.shape(0) != size.height || a.shape(1) != size.width || a.shape(2) != 3) {
      throw py::value_error("out must have shape " + expected + " (output_size()), got " + shapeText(a));
    }
    if (!a.writeable()) throw py::value_error("out is read-only");
    // Pixels must be packed within rows, while rows may be padded. For width 1280, strides (3840
    // or more, 3, 1) pass, but a view taking every other column (strides(1) == 6) is refused.
    if (a.strides(2) != 1 || a.strides(1) != 3 || a.strides(0) < size.width * 3) {
      throw py::value_error("out must have its pixels packed within each row (for example C-contiguous)");
    }
    // The header uses the array's own row step and memory, so the panorama is written straight
    // into the caller's array, including crops of larger arrays.
    header = cv::Mat(size, CV_8UC3, a.mutable_data(), size_t(a.strides(0)));
    return a;
  }

  std::unique_ptr<LiveStitcher> _stitcher;
  std::mutex _call_mutex;   // prepare, process, close, callback changes
  std::mutex _feed_mutex;   // feed serves one producer at a time
  std::mutex _fetch_mutex;
  // These are atomic because the properties and the early checks in process, feed and fetch read
  // them without any mutex.
  std::atomic<bool> _prepared{false};
  std::atomic<bool> _async{false};
  cv::Size _input_size;
  // Each call's own transfers: process, feed and fetch may run on three threads at once.
  Upload _up[2], _feed_up[2];
  // _down serves process and _fetch_down serves fetch, so the two never share transfer state.
  Download _down, _fetch_down;
};

}  // namespace

void registerStitcher(py::module_& m) {
  py::class_<PyLiveStitcher>(m, "LiveStitcher", R"doc(
Real-time stitcher of the two-camera rig (camera 0 left, camera 1 right).

    stitcher = lumaweave.LiveStitcher({"cameras_calib": "camera_params.yml",
                                       "cameras_info": "camera_info.json"})
    stitcher.prepare((1280, 720))
    panorama = stitcher.process(left_bgr, right_bgr)   # uint8 (H, W, 3)

settings: a dict, a JSON string (the document itself) or a path to a JSON file. Keys as in
the C++ library: "cameras_info", "cameras_calib", "warping_mode", "fused_warping", "seamless",
"expos_comp_mode", "seam_find_mode", "blending_mode", ... buffer_size: frame buffers of the
asynchronous pipeline.

Frames are uint8 NumPy arrays, BGR (H, W, 3) for process and RGBA (H, W, 4) for feed. Arrays
whose pixels are packed within rows (C-contiguous, or crops of such arrays) are used without a
copy; other layouts are copied once. Long calls release the GIL. Usable as a context manager;
close() stops the pipeline.
)doc")
      .def(py::init<py::object, int>(), py::arg("settings") = py::str(""), py::arg("buffer_size") = 4,
           "Builds a stitcher from its settings. Raises ValueError when the settings do not load.")
      .def("prepare", &PyLiveStitcher::prepare, py::arg("size"), py::arg("enable_async") = false,
           R"doc(Prepares for frames of size (width, height): loads the camera files and builds the
geometry, then switches the three-thread pipeline on (enable_async=True) or off.
Raises lumaweave.Error with the library's reason when the camera files do not load.)doc")
      .def("process", &PyLiveStitcher::process, py::arg("frame0"), py::arg("frame1"), py::arg("out") = py::none(),
           R"doc(Stitches one pair of BGR frames (uint8, (H, W, 3), the prepared size) and returns the
panorama, uint8 (h, w, 3) of output_size(). With out (an array of that shape) the panorama is
written into it and out is returned. The GIL is released while the library works.)doc")
      .def("feed", &PyLiveStitcher::feed, py::arg("frame0"), py::arg("frame1"), py::arg("timestamp") = 0,
           R"doc(Hands one pair of RGBA frames (uint8, (H, W, 4)) to the running pipeline. Blocks
(without the GIL) while every buffer is busy; returns False when the pipeline stopped meanwhile.)doc")
      .def("fetch", &PyLiveStitcher::fetch,
           R"doc(Takes the oldest stitched frame without waiting: (True, panorama_bgr, timestamp), or
(False, None, 0) when none is ready or the pipeline is off.)doc")
      .def("set_output_callback", &PyLiveStitcher::setOutputCallback, py::arg("callback"),
           R"doc(callback(panorama_rgba, timestamp) is called on the pipeline's output thread with the
GIL taken, for every stitched frame, in feed order. It takes effect when the pipeline is next
switched on (prepare(size, enable_async=True)). None removes it. The array is the callback's own.
An exception in the callback is reported through sys.unraisablehook and the pipeline goes on.)doc")
      .def("output_size", &PyLiveStitcher::outputSize, "The panorama size (width, height); (0, 0) before prepare.")
      .def("input_size", &PyLiveStitcher::inputSize, "The prepared frame size (width, height), or None.")
      .def("blended_rect", &PyLiveStitcher::blendedRect,
           "Seamless mode: the output rect (x, y, w, h) where seams are found and images blended.")
      .def("seam_masks", &PyLiveStitcher::seamMasks,
           "Seamless mode: per camera, the last frame's seam mask over blended_rect() (uint8, non-zero "
           "where that camera's pixels were taken).")
      .def_property_readonly("prepared", &PyLiveStitcher::prepared, "Whether the last prepare succeeded.")
      .def_property_readonly("async_enabled", &PyLiveStitcher::asyncEnabled, "Whether the pipeline runs.")
      .def_property_readonly("closed", &PyLiveStitcher::closed)
      .def("close", &PyLiveStitcher::close, "Stops the pipeline and frees the stitcher; later calls raise.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyLiveStitcher& s, py::args) { s.close(); });

  // This stops every stitcher still in g_open, so no pipeline thread calls into Python after the
  // interpreter starts finalising.
  m.def("_close_all_stitchers", &PyLiveStitcher::closeAll, "Stops every open stitcher's pipeline (run at exit).");
}

}  // namespace lwpy
